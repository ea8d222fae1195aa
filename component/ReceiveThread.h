// ReceiveThread.h: the thread that reads one connection's socket into its ReceiveQueue.
//
// It owns nothing but its thread and two events: the socket stays the connection's, and the
// queue is the hand-over to the thread that called Initialize, which decodes and delivers. The
// thread posts one message to the component's window when it finds that thread asleep (see
// ReceiveQueue), so a flood of data costs one message per batch, not one per receive.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>

#include "component/ReceiveQueue.h"

class ReceiveThread {
 public:
  explicit ReceiveThread(ReceiveQueue& queue) : m_queue(queue) {}
  ~ReceiveThread() { Stop(); }
  ReceiveThread(const ReceiveThread&) = delete;
  ReceiveThread& operator=(const ReceiveThread&) = delete;

  // Moves the socket's notifications to an event of the thread's own (ending any WSAAsyncSelect
  // on it) and starts reading. Wake-ups are PostMessage(hwnd, uMsg, wParam, 0). On failure the
  // result is a Winsock or Win32 error code, else 0.
  int Start(SOCKET hSocket, HWND hwnd, UINT uMsg, WPARAM wParam);
  // Ends the thread and waits for it. What it received stays in the queue.
  void Stop();

  // When bytes last arrived, or the thread last waited for room in the queue (a full queue is
  // the delivering side's delay, not the server's silence). GetTickCount milliseconds.
  DWORD LastHeardMs() const { return m_dwLastHeardMs.load(std::memory_order_relaxed); }

 private:
  static DWORD WINAPI Main(void* pParam);
  void Run();
  void Wake();

  ReceiveQueue& m_queue;
  SOCKET m_hSocket = INVALID_SOCKET;
  HWND m_hwnd = nullptr;
  UINT m_uMsg = 0;
  WPARAM m_wParam = 0;
  HANDLE m_hThread = nullptr;
  HANDLE m_hStop = nullptr;        // manual reset: Stop was called
  WSAEVENT m_hReadable = nullptr;  // FD_READ | FD_CLOSE of the socket
  std::atomic<DWORD> m_dwLastHeardMs{0};
};

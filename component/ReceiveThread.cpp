// ReceiveThread.cpp: the receiving thread's loop.
#include "component/ReceiveThread.h"

namespace {

// Every wait of the thread ends after this long and it looks again, so a notification that got
// lost (or room that was freed without a signal reaching it) delays the data by this at most.
constexpr DWORD kWaitMs = 100;

}  // namespace

int ReceiveThread::Start(SOCKET hSocket, HWND hwnd, UINT uMsg, WPARAM wParam) {
  m_hSocket = hSocket;
  m_hwnd = hwnd;
  m_uMsg = uMsg;
  m_wParam = wParam;
  m_dwLastHeardMs = GetTickCount();
  m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_hReadable = WSACreateEvent();
  if (m_hStop == nullptr || m_hReadable == WSA_INVALID_EVENT) {
    int nError = int(GetLastError());
    Stop();
    return nError != 0 ? nError : ERROR_NOT_ENOUGH_MEMORY;
  }
  if (WSAEventSelect(hSocket, m_hReadable, FD_READ | FD_CLOSE) != 0) {
    int nError = WSAGetLastError();
    Stop();
    return nError;
  }
  m_hThread = CreateThread(nullptr, 0, Main, this, 0, nullptr);
  if (m_hThread == nullptr) {
    int nError = int(GetLastError());
    Stop();
    return nError;
  }
  return 0;
}

void ReceiveThread::Stop() {
  if (m_hThread != nullptr) {
    SetEvent(m_hStop);
    m_queue.Stop();
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  if (m_hReadable != nullptr && m_hReadable != WSA_INVALID_EVENT) WSACloseEvent(m_hReadable);
  m_hReadable = nullptr;
  if (m_hStop != nullptr) CloseHandle(m_hStop);
  m_hStop = nullptr;
}

DWORD WINAPI ReceiveThread::Main(void* pParam) {
  static_cast<ReceiveThread*>(pParam)->Run();
  return 0;
}

void ReceiveThread::Run() {
  for (;;) {
    if (WaitForSingleObject(m_hStop, 0) == WAIT_OBJECT_0) return;
    size_t cbFree = 0;
    uint8_t* pFree = m_queue.WriteSpace(&cbFree);
    if (pFree == nullptr) {
      if (!m_queue.WaitForSpace(kWaitMs)) return;
      m_dwLastHeardMs = GetTickCount();
      continue;
    }
    const int cbAsk = cbFree > 0x40000000u ? 0x40000000 : int(cbFree);
    int n = recv(m_hSocket, reinterpret_cast<char*>(pFree), cbAsk, 0);
    if (n > 0) {
      m_dwLastHeardMs = GetTickCount();
      if (m_queue.Commit(size_t(n))) Wake();
      continue;
    }
    int nError = n == 0 ? 0 : WSAGetLastError();
    if (nError == WSAEWOULDBLOCK) {
      HANDLE handles[2] = {m_hStop, m_hReadable};
      if (WaitForMultipleObjects(2, handles, FALSE, kWaitMs) == WAIT_OBJECT_0) return;
      WSANETWORKEVENTS events;
      WSAEnumNetworkEvents(m_hSocket, m_hReadable, &events);  // resets the event
      continue;
    }
    // Closed by the peer, or broken: what came before is in the queue, delivered first.
    if (m_queue.Finish(nError)) Wake();
    return;
  }
}

void ReceiveThread::Wake() { PostMessageW(m_hwnd, m_uMsg, m_wParam, 0); }

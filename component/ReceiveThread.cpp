// ReceiveThread.cpp: the receiving thread's loop.
#include "component/ReceiveThread.h"

#include "component/SocketPoll.h"

namespace {

// Every wait of the thread ends after this long and it looks again, so a notification that got
// lost (or room that was freed without a signal reaching it) delays the data by this at most.
constexpr DWORD kWaitMs = 100;

// Delivery that keeps up frees a chunk within a few milliseconds even under a flood (4 MiB at
// 800 MB/s take 5 ms); the thread waits this long for that before it allocates beyond
// kEagerChunks.
constexpr size_t kEagerChunks = 2;
constexpr DWORD kGraceMs = 20;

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
  // Set when delivery did not free a chunk within the grace period: the thread then reads up to
  // the bound at the socket's speed until delivery is within a chunk of it again. Waiting the
  // grace period at every chunk instead held the thread to one chunk per 20 ms (200 MB/s) just
  // when the server's queue was filling.
  bool bHeldUp = false;
  SocketPoll poll;
  for (;;) {
    if (WaitForSingleObject(m_hStop, 0) == WAIT_OBJECT_0) return;
    if (bHeldUp && m_queue.IsNearlyDelivered()) bHeldUp = false;
    size_t cbFree = 0;
    uint8_t* pFree = m_queue.WriteSpace(&cbFree, bHeldUp ? SIZE_MAX : kEagerChunks);
    if (pFree == nullptr && !bHeldUp) {
      // Delivery is behind. While it keeps freeing chunks, stay this close to it: the bytes it
      // decodes are then still in the processor's cache. Only when it is held up (a long sink
      // call, a slow start) does the queue grow to its bound.
      if (!m_queue.WaitForSpace(kGraceMs, kEagerChunks)) return;
      pFree = m_queue.WriteSpace(&cbFree, kEagerChunks);
      if (pFree == nullptr) {
        bHeldUp = true;
        pFree = m_queue.WriteSpace(&cbFree);
      }
    }
    if (pFree == nullptr) {
      if (!m_queue.WaitForSpace(kWaitMs)) return;
      m_dwLastHeardMs = GetTickCount();
      continue;
    }
    const int cbAsk = cbFree > 0x40000000u ? 0x40000000 : int(cbFree);
    int n = recv(m_hSocket, reinterpret_cast<char*>(pFree), cbAsk, 0);
    if (n > 0) {
      poll.OnReceived(size_t(n));
      m_dwLastHeardMs = GetTickCount();
      if (m_queue.Commit(size_t(n))) Wake();
      continue;
    }
    int nError = n == 0 ? 0 : WSAGetLastError();
    if (nError == WSAEWOULDBLOCK) {
      HANDLE handles[2] = {m_hStop, m_hReadable};
      const DWORD dwWaitMs = poll.OnDry() ? SocketPoll::kPollMs : kWaitMs;
      if (WaitForMultipleObjects(2, handles, FALSE, dwWaitMs) == WAIT_OBJECT_0) return;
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

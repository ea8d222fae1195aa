// Connection.cpp: the connection's state machine: resolve, connect, hand-shake, receive and
// decode, end. Runs on the thread that called Initialize, from the component's window messages.
#include "component/DataClientObject.h"

#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "component/ComponentWindow.h"
#include "component/Resolver.h"
#include "component/ServerAddress.h"
#include "component/Sockets.h"
#include "protocol/FrameEncoder.h"
#include "protocol/Protocol.h"

using namespace component_window;

namespace {

// Frames of one receive are delivered for at most this long in one message; the rest waits for
// the decode timer, so that sinks that are slow per frame (a dialog logging each one) still let
// their thread answer its messages. WM_TIMER comes after input and painting, so they get in.
constexpr DWORD kDecodeSliceMs = 50;

// While more than this waits for delivery, and from a connection's hello on until they first get
// in, a slice's end lets the thread's paints and timers in only once in kOthersWaitMs; input
// always goes first. A server that announces 100 channels and streams 800 MB/s at once fills the
// bound while the dialog handles the announcements, and each round of repainting between slices
// (the dialog and its 14 controls, all invalidated by every meter layout) took 35 to 130 ms of
// that time, 2 to 5 rounds in all. The first slice ends while the receiving thread still waits
// its grace period at two chunks, just under 8 MiB, hence the rule from the hello on. A
// connection that keeps up holds at most two receive chunks, so later it changes nothing for it.
constexpr size_t kBacklogBytes = 8 * 1024 * 1024;
constexpr DWORD kOthersWaitMs = 500;

// Resolving, connecting and the hand-shake together must finish within this time.
constexpr UINT kConnectTimeoutMs = 5000;
constexpr UINT kTimerSlackMs = 100;
constexpr UINT kSilenceCheckMs = 250;

// The bytes between the receiving thread and delivery: chunks of 4 MiB (each holds several frames
// of the largest size), allocated as data arrives, at most 48 (192 MiB) per connection, reached
// only while delivery is held up. A server announcing 100 channels and streaming them at once
// holds the dialog for 0.13 to 0.35 s; at 100 channels of 1 MHz doubles (800 MB/s) that is up to
// 280 MB, which these, the server's own queue of 64 MiB and the socket buffers take between them
// (with 128 MiB the slowest announcements were cut off at 720 MB/s). A 2 s stall at 100 channels
// of 30 kHz is 48 MB.
constexpr size_t kReceiveChunkBytes = 4 * 1024 * 1024;
constexpr size_t kMaxReceiveChunks = 48;
// Chunks kept allocated for reuse (16 MiB): a flood cycles through these without allocating
// (4 MiB of fresh pages cost as much as a receive), and what a hold-up took beyond them is freed.
constexpr size_t kKeptReceiveChunks = 4;
// The system's buffer between the server and the receiving thread: a server that writes in
// bursts (the data server writes between the ticks that make its samples) keeps sending while
// the thread is elsewhere. The system may grant less.
constexpr int kSocketReceiveBuffer = 8 * 1024 * 1024;

// "a.b.c.d:port" of an address in network byte order.
std::string FormatAddress(uint32_t nAddress, uint16_t nPort) {
  const auto* pBytes = reinterpret_cast<const uint8_t*>(&nAddress);
  char sz[32];
  snprintf(sz, sizeof sz, "%u.%u.%u.%u:%u", pBytes[0], pBytes[1], pBytes[2], pBytes[3],
           unsigned{nPort});
  return sz;
}

}  // namespace

void CDataClient::StartAttempt(const std::string& strRequested) {
  std::unique_ptr<Link> pLink(new (std::nothrow) Link);
  if (pLink)
    pLink->pQueue.reset(
        new (std::nothrow) ReceiveQueue(kReceiveChunkBytes, kMaxReceiveChunks, kKeptReceiveChunks));
  if (pLink && pLink->pQueue)
    pLink->pThread.reset(new (std::nothrow) ReceiveThread(*pLink->pQueue));
  if (!pLink || !pLink->pQueue || !pLink->pThread || !pLink->pQueue->Reserve()) {
    const char* pszName = strRequested.c_str();
    m_delivery.Notify(
        [pszName](IDataClientSink* s, DWORD c) { s->OnConnectResult(c, pszName, E_OUTOFMEMORY); });
    return;
  }
  pLink->nAttempt = ++m_nLastAttempt;
  pLink->dwStartMs = GetTickCount();
  pLink->strRequested = strRequested;
  m_pLink = std::move(pLink);
  SetTimer(m_hwnd, kConnectTimer, kConnectTimeoutMs, nullptr);

  if (const AnnouncedServer* pServer = m_discovery.Servers().Find(strRequested)) {
    ConnectTo(pServer->nAddress, pServer->nPort);
    return;
  }
  std::string strHost;
  uint16_t nPort = 0;
  switch (ParseServerAddress(strRequested, protocol::kDefaultTcpPort, strHost, nPort)) {
    case AddressParse::BadHost:
      FailLater(HresultFromWinsock(WSAHOST_NOT_FOUND));
      return;
    case AddressParse::BadPort:
      FailLater(E_INVALIDARG);
      return;
    case AddressParse::Ok:
      break;
  }
  in_addr numeric = {};
  if (inet_pton(AF_INET, strHost.c_str(), &numeric) == 1) {
    ConnectTo(numeric.s_addr, nPort);
    return;
  }
  auto* pRequest = new (std::nothrow) ResolveRequest{m_hwnd, m_pLink->nAttempt, strHost};
  if (pRequest == nullptr) {
    FailLater(E_OUTOFMEMORY);
    return;
  }
  m_pLink->nPort = nPort;
  if (!StartResolver(pRequest)) {
    delete pRequest;
    FailLater(HRESULT_FROM_WIN32(GetLastError()));
  }
}

void CDataClient::OnResolved(LPARAM lParam) {
  std::unique_ptr<ResolveRequest> pRequest(reinterpret_cast<ResolveRequest*>(lParam));
  if (!m_pLink || m_pLink->nAttempt != pRequest->nAttempt || m_pLink->state != LinkState::Resolving)
    return;
  if (pRequest->nError != 0) {
    FailAttempt(HresultFromWinsock(pRequest->nError));
    return;
  }
  ConnectTo(pRequest->nAddress, m_pLink->nPort);
}

void CDataClient::ConnectTo(uint32_t nAddress, uint16_t nPort) {
  Link& link = *m_pLink;
  link.state = LinkState::Connecting;
  link.nAddress = nAddress;
  link.nPort = nPort;
  link.hSocket = OpenSocket(SOCK_STREAM, IPPROTO_TCP);
  if (link.hSocket == INVALID_SOCKET) {
    FailLater(HresultFromWinsock(WSAGetLastError()));
    return;
  }
  setsockopt(link.hSocket, SOL_SOCKET, SO_RCVBUF,
             reinterpret_cast<const char*>(&kSocketReceiveBuffer), sizeof kSocketReceiveBuffer);
  // Only the connecting goes through the window; from then on the receiving thread reads.
  if (WSAAsyncSelect(link.hSocket, m_hwnd, WM_TCP_EVENT, FD_CONNECT) != 0) {
    FailLater(HresultFromWinsock(WSAGetLastError()));
    return;
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = nAddress;
  addr.sin_port = htons(nPort);
  if (connect(link.hSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int nError = WSAGetLastError();
    if (nError != WSAEWOULDBLOCK) FailLater(HresultFromWinsock(nError));
  }
}

void CDataClient::OnConnectTimer() {
  // A tick queued before an earlier attempt ended is not this attempt's.
  if (m_pLink && m_pLink->state != LinkState::Connected &&
      GetTickCount() - m_pLink->dwStartMs >= kConnectTimeoutMs - kTimerSlackMs) {
    KillTimer(m_hwnd, kConnectTimer);
    FailAttempt(HresultFromWinsock(WSAETIMEDOUT));
  }
}

// Failures found inside Connect are reported from the message loop, like every other outcome.
void CDataClient::FailLater(HRESULT hr) {
  if (!PostMessageW(m_hwnd, WM_ATTEMPT_FAILED, m_pLink->nAttempt, LPARAM(hr))) FailAttempt(hr);
}

void CDataClient::OnSocketEvent(SOCKET hSocket, WORD wEvent, WORD wError) {
  // Notifications of a socket already closed may still be queued, and so may ones from before
  // the receiving thread took the socket over.
  if (!m_pLink || m_pLink->hSocket != hSocket || wEvent != FD_CONNECT ||
      m_pLink->state != LinkState::Connecting)
    return;
  if (wError != 0)
    FailAttempt(HresultFromWinsock(wError));
  else
    OnConnected();
}

void CDataClient::OnConnected() {
  Link* pLink = m_pLink.get();
  int nError = pLink->pThread->Start(pLink->hSocket, m_hwnd, WM_RECEIVED, pLink->nAttempt);
  if (nError != 0) {
    FailAttempt(HresultFromWinsock(nError));
    return;
  }
  std::vector<uint8_t> hello;
  if (!protocol::EncodeClientHello(hello)) {
    FailAttempt(E_OUTOFMEMORY);
    return;
  }
  // A few bytes on a fresh connection always fit the socket's send buffer.
  int n = send(pLink->hSocket, reinterpret_cast<const char*>(hello.data()), int(hello.size()), 0);
  if (n != int(hello.size())) {
    FailAttempt(HresultFromWinsock(n == SOCKET_ERROR ? WSAGetLastError() : WSAENOBUFS));
    return;
  }
  pLink->state = LinkState::Handshaking;
}

// WM_RECEIVED, the decode timer and the silence check: deliver what the receiving thread has
// queued, in order, for at most one slice. The thread posts again only after a call here has
// found the queue empty, so an unanswered slice goes on by itself: by a message of our own when
// nothing of the user's waits, else by the decode timer, which comes after input and painting
// (while a backlog builds up, after input alone for up to kOthersWaitMs).
void CDataClient::DeliverReceived() {
  Link* pLink = m_pLink.get();
  if (pLink == nullptr || pLink->bDelivering || pLink->state == LinkState::Resolving ||
      pLink->state == LinkState::Connecting)
    return;
  pLink->bDelivering = true;
  pLink->bBacklog = false;
  const DWORD dwStart = GetTickCount();
  for (bool bFirst = true;; bFirst = false) {
    if (!bFirst && GetTickCount() - dwStart >= kDecodeSliceMs) {
      pLink->bDelivering = false;
      pLink->bBacklog = true;
      ContinueDeliverySoon();
      return;
    }
    protocol::Frame frame;
    protocol::DecodeError error = protocol::DecodeError::None;
    int nEndError = 0;
    switch (pLink->pQueue->NextFrame(frame, &error, &nEndError)) {
      case ReceiveQueue::Next::Frame: {
        bool bOk = HandleFrame(frame);
        // A sink may have ended the connection, or begun another, from inside its call.
        if (m_pLink.get() != pLink) return;
        if (bOk) continue;
        break;
      }
      case ReceiveQueue::Next::Empty:
        pLink->bDelivering = false;
        return;
      case ReceiveQueue::Next::Ended:
        // The peer has closed: everything whole it sent before is delivered; a frame cut short
        // is dropped.
        pLink->bDelivering = false;
        if (pLink->state == LinkState::Connected)
          EndConnection(HresultFromWinsock(nEndError != 0 ? nEndError : WSAECONNRESET));
        else
          FailAttempt(HresultFromWinsock(nEndError != 0 ? nEndError : WSAECONNRESET));
        return;
      case ReceiveQueue::Next::Error:
        break;
    }
    // A frame that breaks the conversation.
    pLink->bDelivering = false;
    if (pLink->state == LinkState::Connected)
      EndConnection(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    else
      FailAttempt(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    return;
  }
}

void CDataClient::ContinueDeliverySoon() {
  Link* pLink = m_pLink.get();
  const DWORD dwNow = GetTickCount();
  const bool bOthersWait =
      dwNow - pLink->dwOthersLetInMs < kOthersWaitMs &&
      (!pLink->bOthersLetInSinceHello || pLink->pQueue->Pending() > kBacklogBytes);
  if (HIWORD(GetQueueStatus(bOthersWait ? QS_INPUT : QS_INPUT | QS_PAINT | QS_TIMER)) == 0 &&
      PostMessageW(m_hwnd, WM_RECEIVED, pLink->nAttempt, 0))
    return;
  pLink->dwOthersLetInMs = dwNow;
  pLink->bOthersLetInSinceHello = true;
  SetTimer(m_hwnd, kDecodeTimer, USER_TIMER_MINIMUM, nullptr);
}

// False when the frame breaks the conversation.
bool CDataClient::HandleFrame(const protocol::Frame& frame) {
  using protocol::FrameType;
  Link* pLink = m_pLink.get();
  if (pLink->state == LinkState::Handshaking) return HandleHello(frame);
  return m_delivery.DeliverFrame(frame, pLink->channels, pLink->bClosed);
}

bool CDataClient::HandleHello(const protocol::Frame& frame) {
  if (frame.type != protocol::FrameType::ServerHello) return false;
  if (!protocol::IsCompatibleVersion(frame.versionMajor, frame.versionMinor)) {
    FailAttempt(HRESULT_FROM_WIN32(ERROR_REVISION_MISMATCH));
    return true;  // reported; the caller sees the link gone
  }
  Link* pLink = m_pLink.get();
  KillTimer(m_hwnd, kConnectTimer);
  pLink->state = LinkState::Connected;
  pLink->strServerName.assign(frame.name);
  m_strLastServer = pLink->strServerName;
  m_backoff.Reset();
  SetTimer(m_hwnd, kSilenceTimer, kSilenceCheckMs, nullptr);
  // The announcements come first: paints and timers wait for them (ContinueDeliverySoon).
  pLink->dwOthersLetInMs = GetTickCount();
  pLink->bOthersLetInSinceHello = false;
  m_delivery.BeginConnection();
  m_info.nAttempt = pLink->nAttempt;
  m_info.dwServerVersion = DWORD(frame.versionMajor) << 24 | DWORD(frame.versionMinor) << 16;
  m_info.strAddress = FormatAddress(pLink->nAddress, pLink->nPort);
  const char* pszName = pLink->strServerName.c_str();
  m_delivery.NotifyLink(pLink->bClosed, [pszName](IDataClientSink* s, DWORD c) {
    s->OnConnectResult(c, pszName, S_OK);
  });
  return true;
}

// A server sends at least a heartbeat twice a second, also while paused; long silence means
// the connection is dead. Silence is measured where the bytes arrive, on the receiving thread;
// frames waiting for delivery, and a queue full because delivery is behind, are not silence.
// The check also delivers what a lost wake-up would otherwise leave waiting.
void CDataClient::CheckSilence() {
  if (!m_pLink || m_pLink->state != LinkState::Connected) return;
  Link* pLink = m_pLink.get();
  if (!pLink->bDelivering && !pLink->bBacklog) {
    DeliverReceived();
    if (m_pLink.get() != pLink) return;
  }
  if (pLink->bDelivering || pLink->bBacklog) return;
  if (GetTickCount() - pLink->pThread->LastHeardMs() <= protocol::kConnectionTimeoutMs) return;
  EndConnection(HresultFromWinsock(WSAETIMEDOUT));
}

// Ends an attempt that never reached the connected state.
void CDataClient::FailAttempt(HRESULT hr) {
  std::string strRequested = m_pLink->strRequested;
  RetireLink();
  const char* pszName = strRequested.c_str();
  m_delivery.Notify(
      [pszName, hr](IDataClientSink* s, DWORD c) { s->OnConnectResult(c, pszName, hr); });
  ScheduleAutoConnect();
}

// Ends an established connection: hrEnd says why (S_OK for the user's Disconnect), for the
// session sinks, whose OnConnectionEnd comes right before OnDisconnected.
void CDataClient::EndConnection(HRESULT hrEnd) {
  const UINT nAttempt = m_pLink->nAttempt;
  RetireLink();
  m_delivery.ReportConnectionEnd(hrEnd);
  m_delivery.Notify([](IDataClientSink* s, DWORD c) { s->OnDisconnected(c); });
  // Unless a sink's own message loop has seen another connection through meanwhile.
  if (m_info.nAttempt == nAttempt) m_info = ConnectionInfo{};
  ScheduleAutoConnect();
}

// Closes the link's socket and moves it aside; the component is disconnected from here on.
void CDataClient::RetireLink() {
  Link* pLink = m_pLink.get();
  pLink->bClosed = true;
  // The thread first, then its socket; what it queued stays until the link is freed.
  pLink->pThread->Stop();
  if (pLink->hSocket != INVALID_SOCKET) {
    closesocket(pLink->hSocket);
    pLink->hSocket = INVALID_SOCKET;
    // Notifications still queued for it would otherwise reach the next socket, which is likely
    // to get the same handle value.
    MSG msg;
    while (m_hwnd != nullptr && PeekMessageW(&msg, m_hwnd, WM_TCP_EVENT, WM_TCP_EVENT, PM_REMOVE)) {
    }
  }
  if (m_hwnd != nullptr) {
    KillTimer(m_hwnd, kConnectTimer);
    KillTimer(m_hwnd, kSilenceTimer);
    KillTimer(m_hwnd, kDecodeTimer);
  }
  m_retired.push_back(std::move(m_pLink));
}

// Connection.cpp: the connection's state machine: resolve, connect, hand-shake, receive and
// decode, end. Runs on the thread that called Initialize, from the component's window messages.
#include "component/DataClientObject.h"

#include <ws2tcpip.h>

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

// Resolving, connecting and the hand-shake together must finish within this time.
constexpr UINT kConnectTimeoutMs = 5000;
constexpr UINT kTimerSlackMs = 100;
constexpr UINT kSilenceCheckMs = 250;

// Each recv may fill the whole buffer but the undecoded start of one frame, so it always asks
// for at least kReceiveBufferBytes - kMaxFrameSize bytes.
constexpr size_t kReceiveBufferBytes = 2 * 1024 * 1024;
constexpr int kSocketReceiveBuffer = 1024 * 1024;

}  // namespace

void CDataClient::StartAttempt(const std::string& strRequested) {
  std::unique_ptr<Link> pLink(new (std::nothrow) Link);
  if (pLink) pLink->pBuffer.reset(new (std::nothrow) double[kReceiveBufferBytes / 8]);
  if (!pLink || !pLink->pBuffer) {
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
  link.hSocket = OpenSocket(SOCK_STREAM, IPPROTO_TCP);
  if (link.hSocket == INVALID_SOCKET) {
    FailLater(HresultFromWinsock(WSAGetLastError()));
    return;
  }
  setsockopt(link.hSocket, SOL_SOCKET, SO_RCVBUF,
             reinterpret_cast<const char*>(&kSocketReceiveBuffer), sizeof kSocketReceiveBuffer);
  if (WSAAsyncSelect(link.hSocket, m_hwnd, WM_TCP_EVENT, FD_CONNECT | FD_READ | FD_CLOSE) != 0) {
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
  // Notifications of a socket already closed may still be queued.
  if (!m_pLink || m_pLink->hSocket != hSocket) return;
  switch (wEvent) {
    case FD_CONNECT:
      if (wError != 0)
        FailAttempt(HresultFromWinsock(wError));
      else
        OnConnected();
      return;
    case FD_READ:
      // With a backlog the buffer may be full; the backlog's end makes the next recv.
      if (!m_pLink->bBacklog) ReceiveAndDecode();
      return;
    case FD_CLOSE:
      if (m_pLink->bBacklog) {
        m_pLink->bCloseSeen = true;
        m_pLink->nCloseError = wError;
      } else {
        DrainAndClose(wError);
      }
      return;
  }
}

void CDataClient::ReceiveAndDecode() {
  bool bPeerClosed = false;
  int nError = 0;
  if (ReceiveOnce(bPeerClosed, nError)) {
    DecodeReceived();
  } else if (bPeerClosed || nError != 0) {
    DrainAndClose(nError);
  }
}

// The decode timer: the next slice of a backlog, then what was held back while it waited (the
// peer's close, or the recv that lets Winsock report more data).
void CDataClient::ContinueBacklog() {
  if (!m_pLink || !m_pLink->bBacklog) return;
  Link* pLink = m_pLink.get();
  pLink->bBacklog = false;
  // The server is not silent: its bytes are waiting here rather than in the socket.
  pLink->dwLastHeardMs = GetTickCount();
  DecodeReceived();
  if (m_pLink.get() != pLink || pLink->bBacklog) return;
  if (pLink->bCloseSeen)
    DrainAndClose(pLink->nCloseError);
  else
    ReceiveAndDecode();
}

void CDataClient::OnConnected() {
  std::vector<uint8_t> hello;
  if (!protocol::EncodeClientHello(hello)) {
    FailAttempt(E_OUTOFMEMORY);
    return;
  }
  // A few bytes on a fresh connection always fit the socket's send buffer.
  int n = send(m_pLink->hSocket, reinterpret_cast<const char*>(hello.data()), int(hello.size()), 0);
  if (n != int(hello.size())) {
    FailAttempt(HresultFromWinsock(n == SOCKET_ERROR ? WSAGetLastError() : WSAENOBUFS));
    return;
  }
  m_pLink->state = LinkState::Handshaking;
  m_pLink->dwLastHeardMs = GetTickCount();
}

// One recv into the free end of the buffer. False when nothing arrived.
bool CDataClient::ReceiveOnce(bool& bPeerClosed, int& nError) {
  Link& link = *m_pLink;
  char* pFree = reinterpret_cast<char*>(link.pBuffer.get()) + link.cbFill;
  int n = recv(link.hSocket, pFree, int(kReceiveBufferBytes - link.cbFill), 0);
  if (n > 0) {
    link.cbFill += size_t(n);
    link.dwLastHeardMs = GetTickCount();
    return true;
  }
  if (n == 0) {
    bPeerClosed = true;
  } else {
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) nError = e;
  }
  return false;
}

// The peer has closed: deliver what it sent before, then end the connection.
void CDataClient::DrainAndClose(int nError) {
  Link* pLink = m_pLink.get();
  for (;;) {
    bool bPeerClosed = false;
    int nRecvError = 0;
    if (!ReceiveOnce(bPeerClosed, nRecvError)) {
      if (nError == 0) nError = nRecvError;
      break;
    }
    DecodeReceived();
    if (m_pLink.get() != pLink) return;
    if (pLink->bBacklog) {  // the decode timer goes on, and closes at the end
      pLink->bCloseSeen = true;
      pLink->nCloseError = nError;
      return;
    }
  }
  if (pLink->state == LinkState::Connected)
    EndConnection();
  else
    FailAttempt(HresultFromWinsock(nError != 0 ? nError : WSAECONNRESET));
}

void CDataClient::DecodeReceived() {
  Link* pLink = m_pLink.get();
  const uint8_t* pBytes = reinterpret_cast<const uint8_t*>(pLink->pBuffer.get());
  const DWORD dwStart = GetTickCount();
  size_t pos = 0;
  for (;;) {
    if (pos > 0 && pos < pLink->cbFill && GetTickCount() - dwStart >= kDecodeSliceMs) {
      pLink->bBacklog = true;
      SetTimer(m_hwnd, kDecodeTimer, USER_TIMER_MINIMUM, nullptr);
      break;
    }
    protocol::Frame frame;
    size_t cbUsed = 0;
    protocol::DecodeError error = protocol::DecodeError::None;
    protocol::DecodeStatus status =
        protocol::DecodeFrame(pBytes + pos, pLink->cbFill - pos, frame, cbUsed, error);
    if (status == protocol::DecodeStatus::NeedMore) break;
    if (status == protocol::DecodeStatus::Error || !HandleFrame(frame)) {
      if (m_pLink.get() != pLink) return;
      if (pLink->state == LinkState::Connected)
        EndConnection();
      else
        FailAttempt(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
      return;
    }
    // A sink may have ended the connection, or begun another, from inside its call.
    if (m_pLink.get() != pLink) return;
    pos += cbUsed;
  }
  if (pos > 0) {
    std::memmove(pLink->pBuffer.get(), pBytes + pos, pLink->cbFill - pos);
    pLink->cbFill -= pos;
  }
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
  const char* pszName = pLink->strServerName.c_str();
  m_delivery.NotifyLink(pLink->bClosed, [pszName](IDataClientSink* s, DWORD c) {
    s->OnConnectResult(c, pszName, S_OK);
  });
  return true;
}

// A server sends at least a heartbeat twice a second, also while paused; long silence means
// the connection is dead. Bytes waiting unread (the thread was busy) are not silence.
void CDataClient::CheckSilence() {
  if (!m_pLink || m_pLink->state != LinkState::Connected || m_pLink->bBacklog) return;
  if (GetTickCount() - m_pLink->dwLastHeardMs <= protocol::kConnectionTimeoutMs) return;
  u_long cbPending = 0;
  if (ioctlsocket(m_pLink->hSocket, FIONREAD, &cbPending) == 0 && cbPending > 0) return;
  EndConnection();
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

// Ends an established connection.
void CDataClient::EndConnection() {
  RetireLink();
  m_delivery.Notify([](IDataClientSink* s, DWORD c) { s->OnDisconnected(c); });
  ScheduleAutoConnect();
}

// Closes the link's socket and moves it aside; the component is disconnected from here on.
void CDataClient::RetireLink() {
  Link* pLink = m_pLink.get();
  pLink->bClosed = true;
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

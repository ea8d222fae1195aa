// DataClientObject.cpp: the client component's work: discovery, the connection and delivery.
#include "component/DataClientObject.h"

#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "component/Module.h"
#include "component/ServerAddress.h"
#include "protocol/Beacon.h"
#include "protocol/FrameEncoder.h"
#include "protocol/Protocol.h"

namespace {

// Messages of the hidden window.
constexpr UINT WM_TCP_EVENT = WM_APP + 1;        // WSAAsyncSelect on the connection's socket
constexpr UINT WM_DISCOVERY_EVENT = WM_APP + 2;  // WSAAsyncSelect on the beacon socket
constexpr UINT WM_RESOLVED = WM_APP + 3;         // lParam: a finished ResolveRequest
constexpr UINT WM_ATTEMPT_FAILED = WM_APP + 4;   // wParam: attempt, lParam: HRESULT

// Timers of the hidden window.
constexpr UINT_PTR kConnectTimer = 1;    // one shot: the attempt has taken too long
constexpr UINT_PTR kSilenceTimer = 2;    // periodic while connected: has the server gone quiet?
constexpr UINT_PTR kDiscoveryTimer = 3;  // periodic: forget servers whose beacons stopped
constexpr UINT_PTR kAutoTimer = 4;       // one shot: the back-off before an automatic attempt
constexpr UINT_PTR kDecodeTimer = 5;     // one shot: go on delivering a backlog of frames

// Frames of one receive are delivered for at most this long in one message; the rest waits for
// the decode timer, so that sinks that are slow per frame (a dialog logging each one) still let
// their thread answer its messages. WM_TIMER comes after input and painting, so they get in.
constexpr DWORD kDecodeSliceMs = 50;

// Resolving, connecting and the hand-shake together must finish within this time.
constexpr UINT kConnectTimeoutMs = 5000;
constexpr UINT kSilenceCheckMs = 250;
constexpr UINT kTimerSlackMs = 100;

// A server is forgotten after this many beacon intervals without a beacon (the data server
// beacons once a second unless told otherwise); half an interval more allows for jitter.
constexpr uint32_t kBeaconIntervalMs = 1000;
constexpr uint32_t kMissedBeacons = 3;
constexpr uint32_t kServerSilenceMs = kMissedBeacons * kBeaconIntervalMs + kBeaconIntervalMs / 2;
constexpr UINT kDiscoveryCheckMs = 250;
constexpr size_t kMaxServers = 64;
constexpr int kMaxBeaconsPerMessage = 64;

// Each recv may fill the whole buffer but the undecoded start of one frame, so it always asks
// for at least kReceiveBufferBytes - kMaxFrameSize bytes.
constexpr size_t kReceiveBufferBytes = 2 * 1024 * 1024;
constexpr int kSocketReceiveBuffer = 1024 * 1024;

// A server announcing more channels than this on one connection is not believed.
constexpr size_t kMaxChannels = 65536;

constexpr const char* kDiscoveryPortVariable = "DATACLIENT_DISCOVERY_PORT";
constexpr const wchar_t* kWindowClass = L"DataClientNotifyWindow";

HRESULT HresultFromWinsock(int nError) { return HRESULT_FROM_WIN32(DWORD(nError)); }

// A socket that a child process inherited would outlive our closesocket and keep the
// connection, or the beacon port, open.
SOCKET OpenSocket(int nType, int nProtocol) {
  SOCKET s = socket(AF_INET, nType, nProtocol);
  if (s != INVALID_SOCKET)
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

uint16_t DiscoveryPort() {
  char szValue[16];
  DWORD n = GetEnvironmentVariableA(kDiscoveryPortVariable, szValue, sizeof szValue);
  if (n == 0 || n >= sizeof szValue) return protocol::kDefaultDiscoveryPort;
  char* pEnd = nullptr;
  unsigned long value = strtoul(szValue, &pEnd, 10);
  if (*pEnd != '\0' || value == 0 || value > 65535) return protocol::kDefaultDiscoveryPort;
  return uint16_t(value);
}

// The window class is registered while any component window exists.
int g_nWindows = 0;

// A host name resolved on a thread of its own, so a slow name server never blocks the dialog.
struct ResolveRequest {
  HWND hwnd;
  UINT nAttempt;
  std::string strHost;
  uint32_t nAddress = 0;
  int nError = 0;
};

DWORD WINAPI ResolveThread(void* pParam) {
  auto* pRequest = static_cast<ResolveRequest*>(pParam);
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* pResult = nullptr;
  int rc = getaddrinfo(pRequest->strHost.c_str(), nullptr, &hints, &pResult);
  if (rc == 0 && pResult != nullptr) {
    pRequest->nAddress = reinterpret_cast<sockaddr_in*>(pResult->ai_addr)->sin_addr.s_addr;
  } else {
    pRequest->nError = rc != 0 ? rc : WSAHOST_NOT_FOUND;
  }
  if (pResult != nullptr) freeaddrinfo(pResult);
  // The window may be gone already: then nobody will read the answer.
  if (!PostMessageW(pRequest->hwnd, WM_RESOLVED, 0, reinterpret_cast<LPARAM>(pRequest)))
    delete pRequest;
  ModuleRelease();
  FreeLibraryAndExitThread(ModuleInstance(), 0);
}

bool StartResolver(ResolveRequest* pRequest) {
  // The thread holds the DLL loaded until its last instruction.
  HMODULE hSelf = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&ResolveThread), &hSelf))
    return false;
  ModuleAddRef();
  HANDLE hThread = CreateThread(nullptr, 0, ResolveThread, pRequest, 0, nullptr);
  if (hThread == nullptr) {
    ModuleRelease();
    FreeLibrary(hSelf);
    return false;
  }
  CloseHandle(hThread);
  return true;
}

}  // namespace

class CDataClient::CallScope {
 public:
  explicit CallScope(CDataClient* pOwner) : m_pOwner(pOwner) {
    m_pOwner->AddRef();
    ++m_pOwner->m_nCallDepth;
  }
  ~CallScope() {
    if (--m_pOwner->m_nCallDepth == 0) m_pOwner->m_retired.clear();
    m_pOwner->Release();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CDataClient* m_pOwner;
};

CDataClient::CDataClient() : m_servers(kMaxServers) { ModuleAddRef(); }

CDataClient::~CDataClient() {
  StopEverything();
  ModuleRelease();
}

// ---- IUnknown

HRESULT STDMETHODCALLTYPE CDataClient::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDataClient)) {
    *ppv = static_cast<IDataClient*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CDataClient::AddRef() { return ULONG(++m_cRef); }

ULONG STDMETHODCALLTYPE CDataClient::Release() {
  LONG cRef = --m_cRef;
  if (cRef == 0) delete this;
  return ULONG(cRef);
}

// ---- IDataClient

HRESULT STDMETHODCALLTYPE CDataClient::Initialize() {
  CallScope scope(this);
  if (m_bInitialized) return S_FALSE;
  WSADATA wsaData;
  int rc = WSAStartup(MAKEWORD(2, 2), &wsaData);
  if (rc != 0) return HresultFromWinsock(rc);
  m_bWinsockStarted = true;
  if (!CreateMessageWindow()) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    StopEverything();
    return FAILED(hr) ? hr : E_FAIL;
  }
  m_bInitialized = true;
  // Without the beacon port (another program may hold it) servers can still be reached by
  // address; discovery just stays silent.
  OpenDiscoverySocket();
  SetTimer(m_hwnd, kDiscoveryTimer, kDiscoveryCheckMs, nullptr);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CDataClient::Uninitialize() {
  CallScope scope(this);
  StopEverything();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CDataClient::GetVersion(DWORD* pdwVersion) {
  if (pdwVersion == nullptr) return E_POINTER;
  *pdwVersion = DATACLIENT_VERSION;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CDataClient::AddSink(IDataClientSink* pSink, DWORD dwContext) {
  CallScope scope(this);
  if (pSink == nullptr) return E_POINTER;
  std::vector<std::string> names;
  try {
    m_sinks.Add(pSink, dwContext);
    for (size_t i = 0; i < m_servers.Size(); ++i) names.push_back(m_servers.At(i).strName);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // A sink added late still learns of the servers already announced (unless it is removed, or
  // the component uninitialised, from inside one of these calls).
  for (const std::string& name : names) {
    if (!m_bInitialized || !m_sinks.Contains(pSink)) break;
    pSink->OnServerAdded(dwContext, name.c_str());
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CDataClient::RemoveSink(IDataClientSink* pSink) {
  CallScope scope(this);
  m_sinks.Remove(pSink);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CDataClient::SetAutoConnect(LONG bAutoConnect) {
  CallScope scope(this);
  m_bAutoConnect = bAutoConnect != 0;
  if (m_bAutoConnect) {
    m_bAutoSuppressed = false;
    TryAutoConnect();
  } else if (m_bAutoTimerPending) {
    KillTimer(m_hwnd, kAutoTimer);
    m_bAutoTimerPending = false;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CDataClient::Connect(const char* pszServerName) {
  CallScope scope(this);
  if (pszServerName == nullptr) return E_POINTER;
  if (!m_bInitialized) return E_UNEXPECTED;
  if (m_pLink) return HresultFromWinsock(WSAEALREADY);
  m_bAutoSuppressed = false;
  try {
    StartAttempt(pszServerName);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CDataClient::Disconnect() {
  CallScope scope(this);
  // The user's own Disconnect holds auto-connect back until the user asks again.
  m_bAutoSuppressed = true;
  if (m_bAutoTimerPending) {
    KillTimer(m_hwnd, kAutoTimer);
    m_bAutoTimerPending = false;
  }
  if (!m_pLink) return S_FALSE;
  if (m_pLink->state == LinkState::Connected) {
    EndConnection();
  } else {
    FailAttempt(E_ABORT);
    // Unless a sink began another attempt from inside OnConnectResult.
    if (!m_pLink) Notify([](IDataClientSink* s, DWORD c) { s->OnDisconnected(c); });
  }
  return S_OK;
}

LONG STDMETHODCALLTYPE CDataClient::IsDisconnected() { return m_pLink ? 0 : 1; }

// ---- Set-up and teardown

bool CDataClient::CreateMessageWindow() {
  if (g_nWindows == 0) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = ModuleInstance();
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  }
  m_hwnd = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           ModuleInstance(), nullptr);
  if (m_hwnd == nullptr) {
    if (g_nWindows == 0) UnregisterClassW(kWindowClass, ModuleInstance());
    return false;
  }
  ++g_nWindows;
  SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return true;
}

void CDataClient::DestroyMessageWindow() {
  if (m_hwnd == nullptr) return;
  // Answers of the resolver still queued are ours to free.
  MSG msg;
  while (PeekMessageW(&msg, m_hwnd, WM_RESOLVED, WM_RESOLVED, PM_REMOVE))
    delete reinterpret_cast<ResolveRequest*>(msg.lParam);
  SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, 0);
  DestroyWindow(m_hwnd);
  m_hwnd = nullptr;
  if (--g_nWindows == 0) UnregisterClassW(kWindowClass, ModuleInstance());
}

bool CDataClient::OpenDiscoverySocket() {
  SOCKET s = OpenSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return false;
  // Several programs on one machine (the dumper and a test, say) may all listen for beacons.
  BOOL bReuse = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&bReuse), sizeof bReuse);
  // Bound to every address: beacons sent to a broadcast address arrive only there.
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(DiscoveryPort());
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      WSAAsyncSelect(s, m_hwnd, WM_DISCOVERY_EVENT, FD_READ) != 0) {
    closesocket(s);
    return false;
  }
  m_hDiscovery = s;
  return true;
}

// Closes every socket and the window without a single sink call.
void CDataClient::StopEverything() {
  m_bInitialized = false;
  m_sinks.Clear();
  if (m_pLink) RetireLink();
  if (m_nCallDepth == 0) m_retired.clear();
  if (m_hDiscovery != INVALID_SOCKET) {
    closesocket(m_hDiscovery);
    m_hDiscovery = INVALID_SOCKET;
  }
  DestroyMessageWindow();  // its timers go with it
  m_bAutoTimerPending = false;
  m_servers.Clear();
  if (m_bWinsockStarted) {
    WSACleanup();
    m_bWinsockStarted = false;
  }
}

// ---- Messages

LRESULT CALLBACK CDataClient::WindowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  auto* pThis = reinterpret_cast<CDataClient*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (pThis == nullptr) {
    if (uMsg == WM_RESOLVED) delete reinterpret_cast<ResolveRequest*>(lParam);
    return DefWindowProcW(hwnd, uMsg, wParam, lParam);
  }
  // No exception may cross into the window manager; only allocation can throw here.
  try {
    return pThis->OnMessage(uMsg, wParam, lParam);
  } catch (...) {
    return 0;
  }
}

LRESULT CDataClient::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  CallScope scope(this);
  switch (uMsg) {
    case WM_TCP_EVENT:
      OnSocketEvent(SOCKET(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
      return 0;
    case WM_DISCOVERY_EVENT:
      if (SOCKET(wParam) == m_hDiscovery) OnDiscoveryReadable();
      return 0;
    case WM_RESOLVED:
      OnResolved(lParam);
      return 0;
    case WM_ATTEMPT_FAILED:
      if (m_pLink && m_pLink->nAttempt == UINT(wParam)) FailAttempt(HRESULT(lParam));
      return 0;
    case WM_TIMER:
      switch (wParam) {
        case kConnectTimer:
          // A tick queued before an earlier attempt ended is not this attempt's.
          if (m_pLink && m_pLink->state != LinkState::Connected &&
              GetTickCount() - m_pLink->dwStartMs >= kConnectTimeoutMs - kTimerSlackMs) {
            KillTimer(m_hwnd, kConnectTimer);
            FailAttempt(HresultFromWinsock(WSAETIMEDOUT));
          }
          return 0;
        case kSilenceTimer:
          CheckSilence();
          return 0;
        case kDiscoveryTimer:
          ExpireServers();
          return 0;
        case kAutoTimer:
          KillTimer(m_hwnd, kAutoTimer);
          m_bAutoTimerPending = false;
          TryAutoConnect();
          return 0;
        case kDecodeTimer:
          KillTimer(m_hwnd, kDecodeTimer);
          ContinueBacklog();
          return 0;
      }
      return 0;
  }
  return DefWindowProcW(m_hwnd, uMsg, wParam, lParam);
}

template <class Report>
void CDataClient::Notify(Report report) {
  m_sinks.ForEach(report, [this] { return m_bInitialized; });
}

template <class Report>
void CDataClient::NotifyLink(const Link* pLink, Report report) {
  m_sinks.ForEach(report, [this, pLink] { return m_bInitialized && !pLink->bClosed; });
}

// ---- Discovery

void CDataClient::OnDiscoveryReadable() {
  uint8_t datagram[protocol::kMaxBeaconSize];
  for (int i = 0; i < kMaxBeaconsPerMessage && m_hDiscovery != INVALID_SOCKET; ++i) {
    sockaddr_in from = {};
    int cbFrom = sizeof from;
    int n = recvfrom(m_hDiscovery, reinterpret_cast<char*>(datagram), sizeof datagram, 0,
                     reinterpret_cast<sockaddr*>(&from), &cbFrom);
    if (n == SOCKET_ERROR) {
      // A datagram larger than any beacon is no beacon; anything else means nothing is left.
      if (WSAGetLastError() == WSAEMSGSIZE) continue;
      return;
    }
    protocol::Beacon beacon;
    if (protocol::ParseBeacon(datagram, size_t(n), beacon) != protocol::DecodeError::None) continue;
    OnBeacon(beacon.name, from.sin_addr.s_addr, beacon.tcpPort, beacon.goodbye);
  }
}

void CDataClient::OnBeacon(const char* pszName, uint32_t nAddress, uint16_t nPort, bool bGoodbye) {
  if (bGoodbye) {
    if (m_servers.OnGoodbye(pszName))
      Notify([pszName](IDataClientSink* s, DWORD c) { s->OnServerRemoved(c, pszName); });
    return;
  }
  if (m_servers.OnBeacon(pszName, nAddress, nPort, GetTickCount()) !=
      ServerTable::BeaconResult::Added)
    return;
  Notify([pszName](IDataClientSink* s, DWORD c) { s->OnServerAdded(c, pszName); });
  TryAutoConnect();
}

void CDataClient::ExpireServers() {
  std::vector<std::string> removed;
  m_servers.Expire(GetTickCount(), kServerSilenceMs, removed);
  for (const std::string& name : removed) {
    const char* pszName = name.c_str();
    Notify([pszName](IDataClientSink* s, DWORD c) { s->OnServerRemoved(c, pszName); });
  }
}

// ---- Connection

void CDataClient::StartAttempt(const std::string& strRequested) {
  std::unique_ptr<Link> pLink(new (std::nothrow) Link);
  if (pLink) pLink->pBuffer.reset(new (std::nothrow) double[kReceiveBufferBytes / 8]);
  if (!pLink || !pLink->pBuffer) {
    const char* pszName = strRequested.c_str();
    Notify(
        [pszName](IDataClientSink* s, DWORD c) { s->OnConnectResult(c, pszName, E_OUTOFMEMORY); });
    return;
  }
  pLink->nAttempt = ++m_nLastAttempt;
  pLink->dwStartMs = GetTickCount();
  pLink->strRequested = strRequested;
  m_pLink = std::move(pLink);
  SetTimer(m_hwnd, kConnectTimer, kConnectTimeoutMs, nullptr);

  if (const AnnouncedServer* pServer = m_servers.Find(strRequested)) {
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
  auto& channels = pLink->channels;
  const LONG nId = frame.channelId;
  switch (frame.type) {
    case FrameType::ChannelAdded: {
      if (channels.count(nId) != 0 || channels.size() >= kMaxChannels) return false;
      channels.insert(nId);
      m_strText.assign(frame.name);
      const char* pszName = m_strText.c_str();
      double dRate = frame.sampleRate;
      NotifyLink(pLink,
                 [&](IDataClientSink* s, DWORD c) { s->OnChannelAdded(c, nId, pszName, dRate); });
      return true;
    }
    case FrameType::ChannelRemoved:
      if (channels.erase(nId) == 0) return false;
      NotifyLink(pLink, [&](IDataClientSink* s, DWORD c) { s->OnChannelRemoved(c, nId); });
      return true;
    case FrameType::ChannelRenamed: {
      if (channels.count(nId) == 0) return false;
      m_strText.assign(frame.name);
      const char* pszName = m_strText.c_str();
      NotifyLink(pLink,
                 [&](IDataClientSink* s, DWORD c) { s->OnChannelNameChanged(c, nId, pszName); });
      return true;
    }
    case FrameType::SampleRateChanged: {
      if (channels.count(nId) == 0) return false;
      double dRate = frame.sampleRate;
      NotifyLink(pLink, [&](IDataClientSink* s, DWORD c) {
        s->OnChannelSampleRateChanged(c, nId, dRate);
      });
      return true;
    }
    case FrameType::DataBlock:
      if (channels.count(nId) == 0) return false;
      DeliverBlock(frame);
      return true;
    case FrameType::PlayState:
      switch (frame.playState) {
        case protocol::PlayState::Playing:
          NotifyLink(pLink, [](IDataClientSink* s, DWORD c) { s->OnPlaying(c); });
          break;
        case protocol::PlayState::Paused:
          NotifyLink(pLink, [](IDataClientSink* s, DWORD c) { s->OnPaused(c); });
          break;
        case protocol::PlayState::Stopped:
          NotifyLink(pLink, [](IDataClientSink* s, DWORD c) { s->OnStopped(c); });
          break;
      }
      return true;
    case FrameType::Heartbeat:
    case FrameType::Unknown:  // a newer minor version's addition, skipped
      return true;
    case FrameType::ClientHello:
    case FrameType::ServerHello:
      return false;
  }
  return false;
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
  NotifyLink(pLink,
             [pszName](IDataClientSink* s, DWORD c) { s->OnConnectResult(c, pszName, S_OK); });
  return true;
}

// One sink call per block, straight from the receive buffer when the samples are aligned.
void CDataClient::DeliverBlock(const protocol::Frame& frame) {
  const ULONG nCount = frame.sampleCount;
  const double* pSamples = protocol::AlignedSamples(frame);
  if (pSamples == nullptr) {
    m_misaligned.resize(nCount);
    for (ULONG i = 0; i < nCount; ++i) m_misaligned[i] = protocol::SampleAt(frame, i);
    pSamples = m_misaligned.data();
  }
  const LONG nId = frame.channelId;
  NotifyLink(m_pLink.get(),
             [&](IDataClientSink* s, DWORD c) { s->OnChannelData(c, nId, pSamples, nCount); });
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
  Notify([pszName, hr](IDataClientSink* s, DWORD c) { s->OnConnectResult(c, pszName, hr); });
  ScheduleAutoConnect();
}

// Ends an established connection.
void CDataClient::EndConnection() {
  RetireLink();
  Notify([](IDataClientSink* s, DWORD c) { s->OnDisconnected(c); });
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

// ---- Auto-connect

void CDataClient::TryAutoConnect() {
  if (!m_bInitialized || !m_bAutoConnect || m_bAutoSuppressed || m_bAutoTimerPending || m_pLink)
    return;
  const AnnouncedServer* pServer = m_servers.PickForAutoConnect(m_strLastServer);
  if (pServer == nullptr) return;  // the next announcement tries again
  StartAttempt(pServer->strName);
}

void CDataClient::ScheduleAutoConnect() {
  if (!m_bInitialized || !m_bAutoConnect || m_bAutoSuppressed || m_bAutoTimerPending || m_pLink)
    return;
  if (SetTimer(m_hwnd, kAutoTimer, m_backoff.NextDelayMs(), nullptr) != 0)
    m_bAutoTimerPending = true;
}

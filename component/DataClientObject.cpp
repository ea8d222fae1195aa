// DataClientObject.cpp: the COM object: its two interfaces, the hidden window and auto-connect.
#include "component/DataClientObject.h"

#include <algorithm>

#include "component/ComponentWindow.h"
#include "component/Module.h"
#include "component/Resolver.h"
#include "component/Sockets.h"

using namespace component_window;

namespace {

// Implements the component as a COM object driven by window messages. Initialize starts Winsock,
// creates a hidden window and starts discovery; from then on socket events, timers and resolver
// answers reach OnMessage through WindowProc, which passes them to discovery or to the one current
// link. Most entry points open a CallScope, so a sink may call back in, or drop its reference,
// while a call is still running. Auto-connect starts an attempt only when no link, backoff timer
// or user Disconnect stands in its way. StopEverything undoes all of this and can be called in any
// state.
constexpr const wchar_t* kWindowClass = L"DataClientNotifyWindow";

// The window class is registered while any component window exists.
int g_nWindows = 0;

}  // namespace

class CDataClient::CallScope {
 public:
  explicit CallScope(CDataClient* pOwner) : m_pOwner(pOwner) {
    m_pOwner->AddRef();
    ++m_pOwner->m_nCallDepth;
  }
  ~CallScope() {
    // Only the outermost scope frees retired links: a Connect made by a sink inside OnMessage
    // takes the depth from 1 to 2 and back to 1, so a link still in use further up the stack
    // survives. The clear comes before Release, which may delete the owner.
    if (--m_pOwner->m_nCallDepth == 0) m_pOwner->m_retired.clear();
    m_pOwner->Release();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CDataClient* m_pOwner;
};

// The count starts at 1, so the creator owns the first reference. m_delivery keeps a reference to
// m_bInitialized, and through it sees every later change of the flag.
CDataClient::CDataClient()
    : m_delivery(m_bInitialized), m_discovery(m_delivery, [this] { TryAutoConnect(); }) {
  ModuleAddRef();
}

CDataClient::~CDataClient() {
  StopEverything();
  ModuleRelease();
}

// ---- IUnknown

HRESULT STDMETHODCALLTYPE CDataClient::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  // Each interface has its own base subobject, so the pointer must be cast to the matching base
  // before it is stored as void*.
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDataClient)) {
    *ppv = static_cast<IDataClient*>(this);
  } else if (IsEqualIID(riid, IID_IDataClientSession)) {
    *ppv = static_cast<IDataClientSession*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG STDMETHODCALLTYPE CDataClient::AddRef() { return ULONG(++m_cRef); }

ULONG STDMETHODCALLTYPE CDataClient::Release() {
  // The count is copied because m_cRef no longer exists after the delete.
  LONG cRef = --m_cRef;
  if (cRef == 0) delete this;
  return ULONG(cRef);
}

// ---- IDataClient

HRESULT STDMETHODCALLTYPE CDataClient::Initialize() {
  CallScope scope(this);
  // A repeated call takes no second WSAStartup, so the single WSACleanup in StopEverything
  // balances it.
  if (m_bInitialized) return S_FALSE;
  WSADATA wsaData;
  int rc = WSAStartup(MAKEWORD(2, 2), &wsaData);
  if (rc != 0) return HresultFromWinsock(rc);
  // Set before the window is created, so that StopEverything also undoes WSAStartup when creation
  // fails.
  m_bWinsockStarted = true;
  if (!CreateMessageWindow()) {
    // Read before StopEverything, whose own system calls can overwrite the last error.
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    StopEverything();
    // A last error of 0 would convert to S_OK, so it becomes E_FAIL.
    return FAILED(hr) ? hr : E_FAIL;
  }
  m_bInitialized = true;
  m_discovery.Start(m_hwnd);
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
  // The names are copied first, because a sink that uninitialises the component empties the server
  // table during the loop below.
  std::vector<std::string> names;
  try {
    m_delivery.Sinks().Add(pSink, dwContext);
    const ServerTable& servers = m_discovery.Servers();
    for (size_t i = 0; i < servers.Size(); ++i) names.push_back(servers.At(i).strName);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // A sink added late still learns of the servers already announced (unless it is removed, or
  // the component uninitialised, from inside one of these calls).
  for (const std::string& name : names) {
    if (!m_bInitialized || !m_delivery.Sinks().Contains(pSink)) break;
    pSink->OnServerAdded(dwContext, name.c_str());
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CDataClient::RemoveSink(IDataClientSink* pSink) {
  CallScope scope(this);
  m_delivery.Sinks().Remove(pSink);
  return S_OK;
}

// Turning it on lifts the hold left by Disconnect and tries at once. Turning it off cancels only a
// waiting retry; a link that already exists is left alone.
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

// The hold is set before the link is ended, so neither TryAutoConnect nor ScheduleAutoConnect can
// begin a new attempt meanwhile. With no link the hold still takes effect, and S_FALSE is
// returned.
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
    EndConnection(S_OK);
  } else {
    FailAttempt(E_ABORT);
    // Unless a sink began another attempt from inside OnConnectResult.
    if (!m_pLink) m_delivery.Notify([](IDataClientSink* s, DWORD c) { s->OnDisconnected(c); });
  }
  return S_OK;
}

// An attempt still in progress also counts as not disconnected, since it already has a link.
LONG STDMETHODCALLTYPE CDataClient::IsDisconnected() { return m_pLink ? 0 : 1; }

// ---- IDataClientSession

HRESULT STDMETHODCALLTYPE CDataClient::AddSessionSink(IDataClientSessionSink* pSink,
                                                      DWORD dwContext) {
  CallScope scope(this);
  if (pSink == nullptr) return E_POINTER;
  try {
    m_delivery.SessionSinks().Add(pSink, dwContext);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CDataClient::RemoveSessionSink(IDataClientSessionSink* pSink) {
  CallScope scope(this);
  m_delivery.SessionSinks().Remove(pSink);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CDataClient::GetConnectionInfo(DWORD* pdwServerVersion, char* pszAddress,
                                                         ULONG cchAddress) {
  if (pdwServerVersion == nullptr || pszAddress == nullptr) return E_POINTER;
  const bool bConnected = m_info.nAttempt != 0;
  *pdwServerVersion = bConnected ? m_info.dwServerVersion : 0;
  if (cchAddress > 0) {
    const std::string& strAddress = bConnected ? m_info.strAddress : std::string();
    const size_t cch = std::min<size_t>(strAddress.size(), cchAddress - 1);
    strAddress.copy(pszAddress, cch);
    pszAddress[cch] = '\0';
  }
  return bConnected ? S_OK : S_FALSE;
}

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
  // Messages sent during CreateWindowExW find no pointer yet, and WindowProc gives them to
  // DefWindowProcW.
  SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return true;
}

void CDataClient::DestroyMessageWindow() {
  if (m_hwnd == nullptr) return;
  // Answers of the resolver still queued are ours to free.
  MSG msg;
  while (PeekMessageW(&msg, m_hwnd, WM_RESOLVED, WM_RESOLVED, PM_REMOVE))
    delete reinterpret_cast<ResolveRequest*>(msg.lParam);
  // Cleared before DestroyWindow, whose messages would otherwise reach OnMessage. During the
  // destructor the count is 0, so a CallScope there would raise it to 1, drop it to 0 and delete
  // the object again.
  SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, 0);
  DestroyWindow(m_hwnd);
  m_hwnd = nullptr;
  if (--g_nWindows == 0) UnregisterClassW(kWindowClass, ModuleInstance());
}

// Closes every socket and the window without a single sink call.
void CDataClient::StopEverything() {
  // Cleared first: a report still looping over the sinks checks this flag before its next call and
  // stops.
  m_bInitialized = false;
  m_delivery.Sinks().Clear();
  m_delivery.SessionSinks().Clear();
  m_info = ConnectionInfo{};
  if (m_pLink) RetireLink();
  // Inside a call the links must wait for the outermost CallScope; at depth 0, as in the
  // destructor, no scope will come to free them.
  if (m_nCallDepth == 0) m_retired.clear();
  m_discovery.Stop();
  DestroyMessageWindow();  // its timers go with it
  m_bAutoTimerPending = false;
  // Winsock goes last, after the steps above have closed their sockets.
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
  // Keeps the object alive if a sink releases the last outside reference while the message is
  // handled.
  CallScope scope(this);
  switch (uMsg) {
    case WM_TCP_EVENT:
      OnSocketEvent(SOCKET(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
      return 0;
    case WM_DISCOVERY_EVENT:
      m_discovery.OnSocketEvent(SOCKET(wParam));
      return 0;
    case WM_RESOLVED:
      OnResolved(lParam);
      return 0;
    case WM_RECEIVED:
      // A posted message can outlive its attempt: one queued for attempt 1 is dropped if attempt 2
      // is current by the time it arrives.
      if (m_pLink && m_pLink->nAttempt == UINT(wParam)) DeliverReceived();
      return 0;
    case WM_ATTEMPT_FAILED:
      if (m_pLink && m_pLink->nAttempt == UINT(wParam)) FailAttempt(HRESULT(lParam));
      return 0;
    case WM_TIMER:
      switch (wParam) {
        case kConnectTimer:
          OnConnectTimer();
          return 0;
        case kSilenceTimer:
          CheckSilence();
          return 0;
        case kDiscoveryTimer:
          m_discovery.ExpireServers();
          return 0;
        case kAutoTimer:
          // Window timers repeat until killed, so this makes it fire once. The pending flag must
          // be cleared too, or TryAutoConnect would return at once.
          KillTimer(m_hwnd, kAutoTimer);
          m_bAutoTimerPending = false;
          TryAutoConnect();
          return 0;
        case kDecodeTimer:
          KillTimer(m_hwnd, kDecodeTimer);
          if (m_pLink && m_pLink->bBacklog) DeliverReceived();
          return 0;
      }
      return 0;
  }
  return DefWindowProcW(m_hwnd, uMsg, wParam, lParam);
}

// ---- Auto-connect

void CDataClient::TryAutoConnect() {
  // A pending timer also blocks the attempt, so a new announcement can't cut the backoff delay
  // short.
  if (!m_bInitialized || !m_bAutoConnect || m_bAutoSuppressed || m_bAutoTimerPending || m_pLink)
    return;
  const AnnouncedServer* pServer = m_discovery.Servers().PickForAutoConnect(m_strLastServer);
  if (pServer == nullptr) return;  // the next announcement tries again
  StartAttempt(pServer->strName);
}

void CDataClient::ScheduleAutoConnect() {
  if (!m_bInitialized || !m_bAutoConnect || m_bAutoSuppressed || m_bAutoTimerPending || m_pLink)
    return;
  // The flag is set only if the timer exists; otherwise it would block auto-connect with nothing
  // left to clear it by firing.
  if (SetTimer(m_hwnd, kAutoTimer, m_backoff.NextDelayMs(), nullptr) != 0)
    m_bAutoTimerPending = true;
}

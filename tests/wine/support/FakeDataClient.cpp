#include "tests/wine/support/FakeDataClient.h"

#include <new>

void CallLog::Add(std::string text, IDataClientSink* pSink) {
  m_calls.push_back(FakeCall{std::move(text), pSink});
}

std::vector<std::string> CallLog::Texts() const {
  std::vector<std::string> texts;
  for (const FakeCall& call : m_calls) texts.push_back(call.text);
  return texts;
}

const FakeCall* CallLog::Find(const std::string& text) const {
  for (const FakeCall& call : m_calls) {
    if (call.text == text) return &call;
  }
  return nullptr;
}

// ---- FakeDataClient ----

void FakeDataClient::Record(std::string text, IDataClientSink* pSink) {
  m_log.Add(text, pSink);
  if (onCall) onCall(text);
}

void FakeDataClient::NoteHandOut() {
  m_nRefsBeforeHandOut = m_nRefs;
  Record("CreateInstance");
}

HRESULT FakeDataClient::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDataClient)) {
    *ppv = static_cast<IDataClient*>(this);
    AddRef();
    return S_OK;
  }
  if (bSession && IsEqualIID(riid, IID_IDataClientSession)) {
    *ppv = static_cast<IDataClientSession*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG FakeDataClient::AddRef() { return static_cast<ULONG>(++m_nRefs); }

ULONG FakeDataClient::Release() {
  const LONG nRefs = --m_nRefs;
  if (nRefs <= m_nRefsBeforeHandOut) Record("Release");
  return static_cast<ULONG>(nRefs);
}

HRESULT FakeDataClient::Initialize() {
  Record("Initialize");
  return hrInitialize;
}

HRESULT FakeDataClient::Uninitialize() {
  Record("Uninitialize");
  return S_OK;
}

HRESULT FakeDataClient::GetVersion(DWORD* pdwVersion) {
  Record("GetVersion");
  if (!pdwVersion) return E_POINTER;
  *pdwVersion = DATACLIENT_VERSION;
  return S_OK;
}

HRESULT FakeDataClient::AddSink(IDataClientSink* pSink, DWORD dwContext) {
  m_pSink = pSink;
  Record("AddSink(" + std::to_string(dwContext) + ")", pSink);
  // Copied first: a sink call may change the list (or remove the sink) from inside.
  const std::vector<std::string> names = knownServers;
  for (const std::string& name : names) {
    if (!pSink || m_pSink != pSink) break;
    pSink->OnServerAdded(dwContext, name.c_str());
  }
  return S_OK;
}

HRESULT FakeDataClient::RemoveSink(IDataClientSink* pSink) {
  if (m_pSink == pSink) m_pSink = nullptr;
  Record("RemoveSink", pSink);
  return S_OK;
}

HRESULT FakeDataClient::SetAutoConnect(LONG bAutoConnect) {
  Record("SetAutoConnect(" + std::to_string(bAutoConnect) + ")");
  return S_OK;
}

HRESULT FakeDataClient::Connect(const char* pszServerName) {
  Record(std::string("Connect(") + (pszServerName ? pszServerName : "<null>") + ")");
  return S_OK;
}

HRESULT FakeDataClient::Disconnect() {
  Record("Disconnect");
  return S_OK;
}

LONG FakeDataClient::IsDisconnected() {
  Record("IsDisconnected");
  return nIsDisconnected;
}

HRESULT FakeDataClient::AddSessionSink(IDataClientSessionSink* pSink, DWORD dwContext) {
  m_pSessionSink = pSink;
  sessionCalls.push_back("AddSessionSink(" + std::to_string(dwContext) + ")");
  return S_OK;
}

HRESULT FakeDataClient::RemoveSessionSink(IDataClientSessionSink* pSink) {
  if (m_pSessionSink == pSink) m_pSessionSink = nullptr;
  sessionCalls.push_back("RemoveSessionSink");
  return S_OK;
}

HRESULT FakeDataClient::GetConnectionInfo(DWORD* pdwServerVersion, char* pszAddress,
                                          ULONG cchAddress) {
  sessionCalls.push_back("GetConnectionInfo");
  if (!pdwServerVersion || !pszAddress || cchAddress == 0) return E_POINTER;
  *pdwServerVersion = bConnectionInfo ? dwServerVersion : 0;
  const std::string address = bConnectionInfo ? serverAddress : std::string();
  const size_t nChars = address.size() < cchAddress ? address.size() : cchAddress - 1;
  address.copy(pszAddress, nChars);
  pszAddress[nChars] = '\0';
  return bConnectionInfo ? S_OK : S_FALSE;
}

// ---- ComInitSpy, ComInitRecording ----

HRESULT ComInitSpy::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IInitializeSpy)) {
    *ppv = static_cast<IInitializeSpy*>(this);
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT ComInitSpy::PostInitialize(HRESULT hrCoInit, DWORD, DWORD) {
  m_log.Add("CoInitialize");
  return hrCoInit;
}

HRESULT ComInitSpy::PreUninitialize(DWORD) {
  m_log.Add("CoUninitialize");
  return S_OK;
}

ComInitRecording::ComInitRecording(CallLog& log) : m_spy(log) {
  m_bActive = SUCCEEDED(CoRegisterInitializeSpy(&m_spy, &m_cookie));
}

ComInitRecording::~ComInitRecording() {
  if (m_bActive) CoRevokeInitializeSpy(m_cookie);
}

// ---- FakeComponentRegistration ----

class FakeComponentRegistration::Factory : public IClassFactory {
 public:
  Factory(FakeDataClient* pFake, HRESULT hrCreate) : m_pFake(pFake), m_hrCreate(hrCreate) {}
  virtual ~Factory() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_nRefs); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG nRefs = --m_nRefs;
    if (nRefs == 0) delete this;
    return static_cast<ULONG>(nRefs);
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pOuter) return CLASS_E_NOAGGREGATION;
    if (FAILED(m_hrCreate) || !m_pFake) return FAILED(m_hrCreate) ? m_hrCreate : E_FAIL;
    m_pFake->NoteHandOut();
    return m_pFake->QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  FakeDataClient* m_pFake;
  HRESULT m_hrCreate;
  LONG m_nRefs = 1;
};

FakeComponentRegistration::FakeComponentRegistration(FakeDataClient* pFake, HRESULT hrCreate)
    : m_pFactory(new Factory(pFake, hrCreate)) {
  m_hrRegister = CoRegisterClassObject(CLSID_DataClient, m_pFactory, CLSCTX_INPROC_SERVER,
                                       REGCLS_MULTIPLEUSE, &m_dwCookie);
}

FakeComponentRegistration::~FakeComponentRegistration() {
  if (SUCCEEDED(m_hrRegister)) CoRevokeClassObject(m_dwCookie);
  m_pFactory->Release();
}

bool IsDataClientRegistered() {
  IClassFactory* pFactory = nullptr;
  const HRESULT hr = CoGetClassObject(CLSID_DataClient, CLSCTX_INPROC_SERVER, nullptr,
                                      IID_IClassFactory, reinterpret_cast<void**>(&pFactory));
  if (SUCCEEDED(hr)) pFactory->Release();
  return SUCCEEDED(hr);
}

// The component as a COM in-process server: registration, creation, interfaces, counts and the
// failure orders the dialog may use.
#include <gtest/gtest.h>

#include "tests/wine/component/TestHost.h"

namespace {

using testhost::RegisterComponent;

// The path has no root, so callers pair it with HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER. The
// suffix must bring its own leading backslash: L"\\InprocServer32" gives
// Software\Classes\CLSID\{...}\InprocServer32.
std::wstring ClassKey(const wchar_t* pszSuffix = L"") {
  // A GUID in braces is 38 characters, 39 with the terminator, so 40 is enough.
  wchar_t szClsid[40];
  StringFromGUID2(CLSID_DataClient, szClsid, 40);
  return std::wstring(L"Software\\Classes\\CLSID\\") + szClsid + pszSuffix;
}

// The value, or "<missing>" when the key or value is not there.
std::wstring ReadValue(HKEY hRoot, const std::wstring& key, const wchar_t* pszName) {
  wchar_t szValue[MAX_PATH] = {};
  // RegGetValueW counts in bytes, not characters. A value too long for the buffer fails the call
  // and so also reads as "<missing>".
  DWORD cb = sizeof szValue;
  LONG rc = RegGetValueW(hRoot, key.c_str(), pszName, RRF_RT_REG_SZ, nullptr, szValue, &cb);
  return rc == ERROR_SUCCESS ? std::wstring(szValue) : std::wstring(L"<missing>");
}

// Any failure to open the key counts as absent, a refused access included.
bool KeyExists(HKEY hRoot, const std::wstring& key) {
  HKEY hKey;
  if (RegOpenKeyExW(hRoot, key.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return false;
  RegCloseKey(hKey);
  return true;
}

// Widens char by char without a code page, so it is right for ASCII paths only.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Clears the pointer first, so a caller may pass an uninitialised one and compare it with nullptr
// after a failure. On success the caller owns one reference. COM must already be initialised on
// this thread.
HRESULT CreateComponent(IDataClient** ppClient) {
  *ppClient = nullptr;
  return CoCreateInstance(CLSID_DataClient, nullptr, CLSCTX_INPROC_SERVER, IID_IDataClient,
                          reinterpret_cast<void**>(ppClient));
}

using DllCanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
using DllInstallFn = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);
using DllGetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// Fn must match the export's real signature and calling convention, since the casts check nothing.
// A name that is not exported comes back as null, which the tests check before calling.
template <class Fn>
Fn Export(HMODULE hDll, const char* pszName) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(hDll, pszName)));
}

class Registration : public testing::Test {
 protected:
  void SetUp() override { CoInitialize(nullptr); }
  // Runs after a failed assertion too, so a test that stops while the component is unregistered
  // does not spoil the tests that follow.
  void TearDown() override {
    CoUninitialize();
    RegisterComponent();  // leave it registered for whatever runs next
  }
};

TEST_F(Registration, UnregisterRemovesTheKeysAndCreationFailsAsNotRegistered) {
  ASSERT_EQ(0u, RegisterComponent(true));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ClassKey()));
  IDataClient* pClient;
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CreateComponent(&pClient));
  EXPECT_EQ(nullptr, pClient);
  // Unregistering what is already gone still succeeds.
  EXPECT_EQ(0u, RegisterComponent(true));
}

TEST_F(Registration, RegisterWritesTheDllPathAndApartmentModel) {
  // Starts from no registration, so that the values read below can only come from the registration
  // on the next line.
  ASSERT_EQ(0u, RegisterComponent(true));
  ASSERT_EQ(0u, RegisterComponent());
  const std::wstring key = ClassKey(L"\\InprocServer32");
  // A null value name reads the key's default value, which holds the DLL path. The comparison
  // ignores case, as Windows paths do.
  EXPECT_EQ(0, lstrcmpiW(Widen(testhost::ComponentPath()).c_str(),
                         ReadValue(HKEY_LOCAL_MACHINE, key, nullptr).c_str()))
      << "InprocServer32 is "
      << testing::PrintToString(ReadValue(HKEY_LOCAL_MACHINE, key, nullptr));
  EXPECT_EQ(L"Apartment", ReadValue(HKEY_LOCAL_MACHINE, key, L"ThreadingModel"));
  IDataClient* pClient;
  ASSERT_EQ(S_OK, CreateComponent(&pClient));
  pClient->Release();
}

// regsvr32 /n /i:user: the same entries under HKCU only, and removed again by /u.
TEST_F(Registration, PerUserInstallWritesUnderCurrentUser) {
  const std::string dll = "\"" + testhost::ComponentPath() + "\"";
  // /s keeps regsvr32 from opening a message box that would block the run. /n leaves out
  // DllRegisterServer, so only DllInstall is called, with "user" as its command line.
  ASSERT_EQ(0u, testhost::RunProcess("regsvr32 /s /n /i:user " + dll));
  const std::wstring key = ClassKey(L"\\InprocServer32");
  EXPECT_EQ(0, lstrcmpiW(Widen(testhost::ComponentPath()).c_str(),
                         ReadValue(HKEY_CURRENT_USER, key, nullptr).c_str()));
  EXPECT_EQ(L"Apartment", ReadValue(HKEY_CURRENT_USER, key, L"ThreadingModel"));
  ASSERT_EQ(0u, testhost::RunProcess("regsvr32 /s /u /n /i:user " + dll));
  // Checks the whole CLSID key, not just InprocServer32, so an empty parent left behind fails the
  // test.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, ClassKey()));
  // The machine-wide registration is untouched by the per-user one.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, ClassKey(L"\\InprocServer32")));
}

TEST_F(Registration, DllInstallRejectsUnknownCommandLines) {
  // Loaded by path and called directly, so this test does not go through the registry.
  HMODULE hDll = LoadLibraryA(testhost::ComponentPath().c_str());
  ASSERT_NE(nullptr, hDll);
  auto pInstall = Export<DllInstallFn>(hDll, "DllInstall");
  ASSERT_NE(nullptr, pInstall);
  EXPECT_EQ(E_INVALIDARG, pInstall(TRUE, L"everyone"));
  FreeLibrary(hDll);
}

// Each test starts with one object and exactly one reference to it. A test that gives up that
// reference itself must set m_pClient to null, or TearDown releases it a second time.
class ComObject : public testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    // When this fails the test body is skipped but TearDown still runs, hence its null check.
    ASSERT_EQ(S_OK, CreateComponent(&m_pClient));
  }
  void TearDown() override {
    if (m_pClient) m_pClient->Release();
    CoUninitialize();
  }
  IDataClient* m_pClient = nullptr;
};

TEST_F(ComObject, AnswersIUnknownIDataClientAndIDataClientSessionOnly) {
  IUnknown* pUnknown = nullptr;
  ASSERT_EQ(S_OK, m_pClient->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnknown)));
  // COM identity: asking for IUnknown must give the same pointer whichever interface is asked, so
  // pointers can be compared to tell objects apart.
  EXPECT_EQ(static_cast<IUnknown*>(m_pClient), pUnknown);
  pUnknown->Release();
  IDataClient* pSame = nullptr;
  ASSERT_EQ(S_OK, m_pClient->QueryInterface(IID_IDataClient, reinterpret_cast<void**>(&pSame)));
  EXPECT_EQ(m_pClient, pSame);
  pSame->Release();

  // The session interface leads back to the same object: one IUnknown from either interface.
  IDataClientSession* pSession = nullptr;
  ASSERT_EQ(S_OK,
            m_pClient->QueryInterface(IID_IDataClientSession, reinterpret_cast<void**>(&pSession)));
  ASSERT_NE(nullptr, pSession);
  IUnknown* pSessionUnknown = nullptr;
  ASSERT_EQ(S_OK,
            pSession->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pSessionUnknown)));
  EXPECT_EQ(static_cast<IUnknown*>(m_pClient), pSessionUnknown);
  pSessionUnknown->Release();
  IDataClient* pBack = nullptr;
  ASSERT_EQ(S_OK, pSession->QueryInterface(IID_IDataClient, reinterpret_cast<void**>(&pBack)));
  EXPECT_EQ(m_pClient, pBack);
  pBack->Release();
  IDataClientSession* pSessionAgain = nullptr;
  ASSERT_EQ(S_OK, pSession->QueryInterface(IID_IDataClientSession,
                                           reinterpret_cast<void**>(&pSessionAgain)));
  EXPECT_EQ(pSession, pSessionAgain);
  pSessionAgain->Release();
  // Starts as a non-null value to show that a refused QueryInterface writes null rather than
  // leaving the pointer alone.
  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, pSession->QueryInterface(IID_IDispatch, &pv));
  EXPECT_EQ(nullptr, pv);
  pSession->Release();
  for (REFIID iid : {IID_IDispatch, IID_IClassFactory, IID_IMarshal, IID_IPersist}) {
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, m_pClient->QueryInterface(iid, &pv));
    EXPECT_EQ(nullptr, pv);
  }
  EXPECT_EQ(E_POINTER, m_pClient->QueryInterface(IID_IUnknown, nullptr));
}

TEST_F(ComObject, ReferenceCountsAreExact) {
  // SetUp's reference is the first, so this one makes two.
  EXPECT_EQ(2u, m_pClient->AddRef());
  EXPECT_EQ(3u, m_pClient->AddRef());
  EXPECT_EQ(2u, m_pClient->Release());
  EXPECT_EQ(1u, m_pClient->Release());
}

// Both interfaces count on the one object: a session reference alone keeps it, and the DLL,
// alive, and its last Release frees it.
TEST_F(ComObject, ASessionReferenceIsAReferenceToTheObject) {
  // GetModuleHandleA takes no reference on the DLL, so there is nothing to free. It finds the
  // module because SetUp's object has already loaded it.
  HMODULE hDll = GetModuleHandleA(testhost::ComponentPath().c_str());
  ASSERT_NE(nullptr, hDll);
  auto pCanUnload = Export<DllCanUnloadNowFn>(hDll, "DllCanUnloadNow");
  ASSERT_NE(nullptr, pCanUnload);
  IDataClientSession* pSession = nullptr;
  ASSERT_EQ(S_OK,
            m_pClient->QueryInterface(IID_IDataClientSession, reinterpret_cast<void**>(&pSession)));
  // One from SetUp, one from QueryInterface and this one: 3 only if both interfaces share a count.
  EXPECT_EQ(3u, pSession->AddRef());
  EXPECT_EQ(2u, pSession->Release());
  EXPECT_EQ(1u, m_pClient->Release());  // the session reference is what is left
  m_pClient = nullptr;
  EXPECT_EQ(S_FALSE, pCanUnload());
  EXPECT_EQ(0u, pSession->Release());
  EXPECT_EQ(S_OK, pCanUnload());
}

// Objects, factory references and LockServer locks each keep the DLL from unloading.
TEST_F(ComObject, CanUnloadOnlyWithoutObjectsFactoriesOrLocks) {
  HMODULE hDll = GetModuleHandleA(testhost::ComponentPath().c_str());
  ASSERT_NE(nullptr, hDll);
  auto pCanUnload = Export<DllCanUnloadNowFn>(hDll, "DllCanUnloadNow");
  auto pGetClassObject = Export<DllGetClassObjectFn>(hDll, "DllGetClassObject");
  ASSERT_TRUE(pCanUnload && pGetClassObject);
  EXPECT_EQ(S_FALSE, pCanUnload());
  m_pClient->Release();
  m_pClient = nullptr;
  EXPECT_EQ(S_OK, pCanUnload());

  IClassFactory* pFactory = nullptr;
  // Asks the DLL itself rather than COM, so the only factory reference is the one held here.
  ASSERT_EQ(S_OK, pGetClassObject(CLSID_DataClient, IID_IClassFactory,
                                  reinterpret_cast<void**>(&pFactory)));
  EXPECT_EQ(S_FALSE, pCanUnload());
  ASSERT_EQ(S_OK, pFactory->LockServer(TRUE));
  // With the factory released, the lock alone must hold the DLL.
  pFactory->Release();
  EXPECT_EQ(S_FALSE, pCanUnload());
  // Unlocking needs a factory to call, and a newly fetched one must do as well as the one that
  // locked. After the unlock this reference alone holds the DLL.
  ASSERT_EQ(S_OK, pGetClassObject(CLSID_DataClient, IID_IClassFactory,
                                  reinterpret_cast<void**>(&pFactory)));
  pFactory->LockServer(FALSE);
  EXPECT_EQ(S_FALSE, pCanUnload());

  // Any non-null outer will do, as aggregation is to be refused. IID_IUnknown is the one interface
  // an aggregating caller may ask for, so the refusal cannot be blamed on the interface.
  IUnknown* pOuter = reinterpret_cast<IUnknown*>(pFactory);
  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(CLASS_E_NOAGGREGATION, pFactory->CreateInstance(pOuter, IID_IUnknown, &pv));
  EXPECT_EQ(nullptr, pv);
  EXPECT_EQ(E_NOINTERFACE, pFactory->CreateInstance(nullptr, IID_IDispatch, &pv));
  EXPECT_EQ(S_FALSE, pCanUnload());
  pFactory->Release();
  // Also shows that the CreateInstance calls that failed left no object behind: one leaked would
  // still give S_FALSE.
  EXPECT_EQ(S_OK, pCanUnload());

  // A valid GUID that names an interface, not a class the DLL serves.
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, pGetClassObject(IID_IDataClient, IID_IClassFactory,
                                                       reinterpret_cast<void**>(&pFactory)));
}

TEST_F(ComObject, GetVersionWritesTheComponentVersion) {
  DWORD dwVersion = 0;
  EXPECT_EQ(S_OK, m_pClient->GetVersion(&dwVersion));
  EXPECT_EQ(DATACLIENT_VERSION, dwVersion);
  EXPECT_EQ(E_POINTER, m_pClient->GetVersion(nullptr));
}

// The dialog's teardown after a failed Initialize, and calls before Initialize at all.
TEST_F(ComObject, AcceptsTheDialogsFailureOrders) {
  testhost::RecordingSink sink;
  EXPECT_EQ(S_OK, m_pClient->RemoveSink(&sink));  // never added
  EXPECT_EQ(S_OK, m_pClient->Uninitialize());     // never initialised
  EXPECT_NE(0, m_pClient->IsDisconnected());
  // Any failure code will do; the test does not fix which one.
  EXPECT_TRUE(FAILED(m_pClient->Connect("127.0.0.1:1")));  // no window to report through
  EXPECT_EQ(S_OK, m_pClient->Initialize());
  EXPECT_EQ(S_OK, m_pClient->Uninitialize());
  // A second Uninitialize in a row succeeds as well, so teardown need not remember whether it has
  // already run.
  EXPECT_EQ(S_OK, m_pClient->Uninitialize());
  EXPECT_EQ(S_OK, m_pClient->Initialize());  // and once more after a full round
  EXPECT_NE(0, m_pClient->IsDisconnected());
  EXPECT_EQ(S_OK, m_pClient->Uninitialize());
  EXPECT_TRUE(sink.calls.empty());
}

}  // namespace

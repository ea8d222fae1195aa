// Module.cpp: DllMain, the exported entry points and the module's reference count.
#include "component/Module.h"

#include "client/DataClient.h"
#include "component/ClassFactory.h"
#include "component/Registration.h"

namespace {

HINSTANCE g_hInstance = nullptr;
// Live objects, references to the class factory, LockServer locks and running resolver
// threads: the DLL may be unloaded only when this is zero.
LONG g_nModuleRefs = 0;

}  // namespace

HINSTANCE ModuleInstance() { return g_hInstance; }
void ModuleAddRef() { InterlockedIncrement(&g_nModuleRefs); }
void ModuleRelease() { InterlockedDecrement(&g_nModuleRefs); }
bool ModuleInUse() { return InterlockedCompareExchange(&g_nModuleRefs, 0, 0) != 0; }

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    g_hInstance = hInstance;
    DisableThreadLibraryCalls(hInstance);
  }
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualCLSID(rclsid, CLSID_DataClient)) return CLASS_E_CLASSNOTAVAILABLE;
  return DataClientFactory().QueryInterface(riid, ppv);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return ModuleInUse() ? S_FALSE : S_OK; }

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
  return RegisterServer(RegistrationScope::Machine);
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
  return UnregisterServer(RegistrationScope::Machine);
}

// regsvr32 /i:user (with /n to skip the machine-wide registration) registers for this user only.
extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  RegistrationScope scope;
  if (!ParseInstallScope(pszCmdLine, scope)) return E_INVALIDARG;
  return bInstall ? RegisterServer(scope) : UnregisterServer(scope);
}

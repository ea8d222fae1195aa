// Registration.cpp: DllRegisterServer, DllUnregisterServer and DllInstall's work, from one table.
#include "component/Registration.h"

#include <objbase.h>

#include <string>

#include "client/DataClient.h"
#include "component/Module.h"

namespace {

// Where classes are registered, under HKLM or HKCU.
constexpr const wchar_t* kClassesRoot = L"Software\\Classes";

// The value of an entry: fixed text, or this DLL's own path.
constexpr const wchar_t* kModulePath = nullptr;

struct RegistryEntry {
  const wchar_t* pszSubKey;     // under kClassesRoot\CLSID\{class id}; empty for that key itself
  const wchar_t* pszValueName;  // null for the key's default value
  const wchar_t* pszValue;      // kModulePath for the DLL's path
};

// In order of creation; removed in reverse order, so each key is empty when it is deleted.
const RegistryEntry kEntries[] = {
    {L"", nullptr, L"DataClient Class"},
    {L"\\InprocServer32", nullptr, kModulePath},
    {L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
};

HKEY RootKey(RegistrationScope scope) {
  return scope == RegistrationScope::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// kClassesRoot\CLSID\{class id}<suffix>
std::wstring ClassKeyPath(const wchar_t* pszSuffix) {
  wchar_t szClsid[40] = {};
  StringFromGUID2(CLSID_DataClient, szClsid, 40);
  return std::wstring(kClassesRoot) + L"\\CLSID\\" + szClsid + pszSuffix;
}

HRESULT ModulePath(wchar_t* pszOut, DWORD cchOut) {
  DWORD n = GetModuleFileNameW(ModuleInstance(), pszOut, cchOut);
  if (n == 0) return HRESULT_FROM_WIN32(GetLastError());
  if (n >= cchOut) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  return S_OK;
}

HRESULT WriteEntry(HKEY hRoot, const RegistryEntry& entry, const wchar_t* pszModule) {
  std::wstring strKey = ClassKeyPath(entry.pszSubKey);
  const wchar_t* szKey = strKey.c_str();
  HKEY hKey = nullptr;
  LONG rc = RegCreateKeyExW(hRoot, szKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                            nullptr, &hKey, nullptr);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  const wchar_t* pszValue = entry.pszValue == kModulePath ? pszModule : entry.pszValue;
  DWORD cb = DWORD((wcslen(pszValue) + 1) * sizeof(wchar_t));
  rc = RegSetValueExW(hKey, entry.pszValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszValue),
                      cb);
  RegCloseKey(hKey);
  return HRESULT_FROM_WIN32(rc);
}

bool IsGone(LONG rc) { return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND; }

HRESULT RemoveEntry(HKEY hRoot, const RegistryEntry& entry) {
  std::wstring strKey = ClassKeyPath(entry.pszSubKey);
  const wchar_t* szKey = strKey.c_str();
  LONG rc;
  if (entry.pszValueName != nullptr) {
    HKEY hKey = nullptr;
    rc = RegOpenKeyExW(hRoot, szKey, 0, KEY_SET_VALUE, &hKey);
    if (rc == ERROR_SUCCESS) {
      rc = RegDeleteValueW(hKey, entry.pszValueName);
      RegCloseKey(hKey);
    }
  } else {
    rc = RegDeleteKeyW(hRoot, szKey);
  }
  return IsGone(rc) ? S_OK : HRESULT_FROM_WIN32(rc);
}

}  // namespace

HRESULT RegisterServer(RegistrationScope scope) {
  wchar_t szModule[MAX_PATH];
  HRESULT hr = ModulePath(szModule, MAX_PATH);
  if (FAILED(hr)) return hr;
  for (const RegistryEntry& entry : kEntries) {
    hr = WriteEntry(RootKey(scope), entry, szModule);
    if (FAILED(hr)) {
      UnregisterServer(scope);
      return hr;
    }
  }
  return S_OK;
}

HRESULT UnregisterServer(RegistrationScope scope) {
  HRESULT hrFirstFailure = S_OK;
  for (size_t i = sizeof kEntries / sizeof kEntries[0]; i-- > 0;) {
    HRESULT hr = RemoveEntry(RootKey(scope), kEntries[i]);
    if (FAILED(hr) && SUCCEEDED(hrFirstFailure)) hrFirstFailure = hr;
  }
  return hrFirstFailure;
}

bool ParseInstallScope(LPCWSTR pszCmdLine, RegistrationScope& scope) {
  if (pszCmdLine == nullptr || *pszCmdLine == L'\0') {
    scope = RegistrationScope::Machine;
    return true;
  }
  if (lstrcmpiW(pszCmdLine, L"user") == 0) {
    scope = RegistrationScope::User;
    return true;
  }
  return false;
}

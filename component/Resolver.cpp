// Resolver.cpp: the resolver thread.
#include "component/Resolver.h"

#include <ws2tcpip.h>

#include <cstdlib>

#include "component/ComponentWindow.h"
#include "component/Module.h"

namespace {

// For tests only: DATACLIENT_TEST_LOOKUP_DELAY_MS (decimal, at most 10,000) delays every host-name
// lookup by that many milliseconds, so that a test can start a newer attempt while an older
// lookup is still under way. Unset, as everywhere but in the tests, it costs one lookup of the
// variable per connection by host name.
DWORD TestLookupDelayMs() {
  char szValue[16];
  const DWORD cch =
      GetEnvironmentVariableA("DATACLIENT_TEST_LOOKUP_DELAY_MS", szValue, sizeof szValue);
  if (cch == 0 || cch >= sizeof szValue) return 0;
  const unsigned long ms = strtoul(szValue, nullptr, 10);
  return ms > 10000 ? 10000 : DWORD(ms);
}

DWORD WINAPI ResolveThread(void* pParam) {
  auto* pRequest = static_cast<ResolveRequest*>(pParam);
  if (const DWORD dwDelayMs = TestLookupDelayMs()) Sleep(dwDelayMs);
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
  if (!PostMessageW(pRequest->hwnd, component_window::WM_RESOLVED, 0,
                    reinterpret_cast<LPARAM>(pRequest)))
    delete pRequest;
  ModuleRelease();
  FreeLibraryAndExitThread(ModuleInstance(), 0);
}

}  // namespace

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

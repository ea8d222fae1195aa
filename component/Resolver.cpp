// Resolver.cpp: the resolver thread.
#include "component/Resolver.h"

#include <ws2tcpip.h>

#include "component/ComponentWindow.h"
#include "component/Module.h"

namespace {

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

// Resolver.h: host names resolved on a thread of their own, so a slow name server never blocks
// the dialog. The answer comes back to the component's window as WM_RESOLVED.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>

struct ResolveRequest {
  HWND hwnd;
  UINT nAttempt;
  std::string strHost;
  uint32_t nAddress = 0;
  int nError = 0;
};

// Starts resolving; on success the request belongs to the thread, which posts it back (or frees
// it when the window is gone). On failure it stays the caller's.
bool StartResolver(ResolveRequest* pRequest);

// Sockets.h: small Winsock helpers shared by the component's parts.
#pragma once

#include <winsock2.h>
#include <windows.h>

inline HRESULT HresultFromWinsock(int nError) { return HRESULT_FROM_WIN32(DWORD(nError)); }

// A socket that a child process inherited would outlive our closesocket and keep the
// connection, or the beacon port, open.
inline SOCKET OpenSocket(int nType, int nProtocol) {
  SOCKET s = socket(AF_INET, nType, nProtocol);
  if (s != INVALID_SOCKET)
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

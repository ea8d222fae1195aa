// Registration.h: the registry entries of the in-process server.
//
//   RegistrationScope   machine-wide (HKLM) or for the current user (HKCU)
//   RegisterServer      writes every entry of the table, with this DLL's own path
//   UnregisterServer    removes them; an entry already gone counts as removed
//   ParseInstallScope   the scope named by DllInstall's command line
#pragma once

#include <windows.h>

enum class RegistrationScope { Machine, User };

HRESULT RegisterServer(RegistrationScope scope);
HRESULT UnregisterServer(RegistrationScope scope);

// Null or empty means machine-wide, "user" (any case) the current user; anything else is false.
bool ParseInstallScope(LPCWSTR pszCmdLine, RegistrationScope& scope);

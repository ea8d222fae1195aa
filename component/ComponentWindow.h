// ComponentWindow.h: the messages and timers of the component's hidden message-only window.
//
// The window lives on the thread that called Initialize; every part of the component that
// needs that thread (discovery, the connection, the resolver's answers) is reached through it.
#pragma once

#include <windows.h>

namespace component_window {

// Messages.
constexpr UINT WM_TCP_EVENT = WM_APP + 1;        // WSAAsyncSelect on the connection's socket
constexpr UINT WM_DISCOVERY_EVENT = WM_APP + 2;  // WSAAsyncSelect on the beacon socket
constexpr UINT WM_RESOLVED = WM_APP + 3;         // lParam: a finished ResolveRequest
constexpr UINT WM_ATTEMPT_FAILED = WM_APP + 4;   // wParam: attempt, lParam: HRESULT
constexpr UINT WM_RECEIVED = WM_APP + 5;         // wParam: attempt; the receiving thread has data
constexpr UINT WM_CHECK_EVENT = WM_APP + 6;      // WSAAsyncSelect on a check of a server's port

// Timers.
constexpr UINT_PTR kConnectTimer = 1;    // one shot: the attempt has taken too long
constexpr UINT_PTR kSilenceTimer = 2;    // periodic while connected: has the server gone quiet?
constexpr UINT_PTR kDiscoveryTimer = 3;  // periodic: servers' ports to check, checks timed out
constexpr UINT_PTR kAutoTimer = 4;       // one shot: the back-off before an automatic attempt
constexpr UINT_PTR kDecodeTimer = 5;     // one shot: go on delivering frames after a slice

}  // namespace component_window

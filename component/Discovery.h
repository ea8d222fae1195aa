// Discovery.h: the beacon socket, the table of announced servers and its expiry, and the
// "server added" and "server removed" reports.
//
// Runs on the thread that called Initialize: the socket's notifications and the expiry timer
// come to the component's window, which hands them here.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "component/Delivery.h"
#include "component/ServerTable.h"

class Discovery {
 public:
  // onAdded runs after each newly announced server has been reported (auto-connect looks then).
  Discovery(Delivery& delivery, std::function<void()> onAdded);
  ~Discovery() { Stop(); }
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Opens the beacon socket with its notifications to hwnd, and starts the expiry timer there.
  // Without the beacon port (another program may hold it) servers can still be reached by
  // address; discovery just stays silent.
  void Start(HWND hwnd);
  // Closes the socket and forgets every server, without a report. The timer goes with the window.
  void Stop();

  void OnSocketEvent(SOCKET hSocket);              // WM_DISCOVERY_EVENT
  void OnCheckEvent(SOCKET hSocket, WORD wError);  // WM_CHECK_EVENT: a check's FD_CONNECT
  void OnTimer();  // the discovery timer: silent servers, checks timed out, checks due

  ServerTable& Servers() { return m_servers; }

 private:
  // A connection to a server's port, made only to see whether it is accepted, then closed.
  struct PortCheck {
    SOCKET hSocket;
    PortToCheck port;
    DWORD dwStartMs;
  };

  bool OpenSocket(HWND hwnd);
  void OnReadable();
  void OnBeacon(const char* pszName, uint32_t nAddress, uint16_t nPort, bool bGoodbye);
  void StartDueChecks();
  bool StartCheck(const PortToCheck& port);
  void FinishCheck(size_t index, bool bAnswered);
  void Report(const std::vector<std::string>& removed, const std::vector<std::string>& added);

  Delivery& m_delivery;
  std::function<void()> m_onAdded;
  HWND m_hwnd = nullptr;  // the component's window: notifications and timers
  SOCKET m_hSocket = INVALID_SOCKET;
  ServerTable m_servers;
  std::vector<PortCheck> m_checks;  // under way
};

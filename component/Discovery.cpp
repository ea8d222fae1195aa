// Discovery.cpp: beacons in, servers announced and forgotten.
#include "component/Discovery.h"

#include <cstddef>
#include <cstdlib>
#include <utility>

#include "component/ComponentWindow.h"
#include "component/Sockets.h"
#include "protocol/Beacon.h"
#include "protocol/Protocol.h"

namespace {

// A server is forgotten after this many beacon intervals without a beacon (the data server
// beacons once a second unless told otherwise); half an interval more allows for jitter.
constexpr uint32_t kBeaconIntervalMs = 1000;
constexpr uint32_t kMissedBeacons = 3;
constexpr uint32_t kServerSilenceMs = kMissedBeacons * kBeaconIntervalMs + kBeaconIntervalMs / 2;
constexpr UINT kDiscoveryCheckMs = 250;
constexpr size_t kMaxServers = 64;
// A check of a server's port that has neither been accepted nor refused by then counts as
// refused (a machine that is gone drops the attempt without an answer).
constexpr DWORD kPortCheckTimeoutMs = 1000;
constexpr int kMaxBeaconsPerMessage = 64;

constexpr const char* kDiscoveryPortVariable = "DATACLIENT_DISCOVERY_PORT";

uint16_t DiscoveryPort() {
  char szValue[16];
  DWORD n = GetEnvironmentVariableA(kDiscoveryPortVariable, szValue, sizeof szValue);
  if (n == 0 || n >= sizeof szValue) return protocol::kDefaultDiscoveryPort;
  char* pEnd = nullptr;
  unsigned long value = strtoul(szValue, &pEnd, 10);
  if (*pEnd != '\0' || value == 0 || value > 65535) return protocol::kDefaultDiscoveryPort;
  return uint16_t(value);
}

}  // namespace

Discovery::Discovery(Delivery& delivery, std::function<void()> onAdded)
    : m_delivery(delivery),
      m_onAdded(std::move(onAdded)),
      m_servers(kMaxServers, kServerSilenceMs) {}

void Discovery::Start(HWND hwnd) {
  m_hwnd = hwnd;
  OpenSocket(hwnd);
  SetTimer(hwnd, component_window::kDiscoveryTimer, kDiscoveryCheckMs, nullptr);
}

bool Discovery::OpenSocket(HWND hwnd) {
  SOCKET s = ::OpenSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return false;
  // Several programs on one machine (the dumper and a test, say) may all listen for beacons.
  BOOL bReuse = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&bReuse), sizeof bReuse);
  // Bound to every address: beacons sent to a broadcast address arrive only there.
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(DiscoveryPort());
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      WSAAsyncSelect(s, hwnd, component_window::WM_DISCOVERY_EVENT, FD_READ) != 0) {
    closesocket(s);
    return false;
  }
  m_hSocket = s;
  return true;
}

void Discovery::Stop() {
  if (m_hSocket != INVALID_SOCKET) {
    closesocket(m_hSocket);
    m_hSocket = INVALID_SOCKET;
  }
  for (const PortCheck& check : m_checks) closesocket(check.hSocket);
  m_checks.clear();
  m_servers.Clear();
  m_hwnd = nullptr;  // a sink may stop discovery from inside a report: no check starts after
}

// Every recvfrom re-arms FD_READ, and while datagrams remain the system posts a notification for
// each: a flood read 64 at a time left one queued message per datagram read (23,000 after 4 s
// of 200,000 a second under Wine), each an empty recvfrom later, and the connection's FD_CONNECT
// waited behind them for 6 s. So the batch is read with the notifications off; switching them
// on again posts one if datagrams are left.
void Discovery::OnSocketEvent(SOCKET hSocket) {
  if (hSocket != m_hSocket) return;
  WSAAsyncSelect(m_hSocket, m_hwnd, 0, 0);
  MSG msg;
  while (PeekMessageW(&msg, m_hwnd, component_window::WM_DISCOVERY_EVENT,
                      component_window::WM_DISCOVERY_EVENT, PM_REMOVE)) {
  }
  OnReadable();
  if (m_hSocket != INVALID_SOCKET)
    WSAAsyncSelect(m_hSocket, m_hwnd, component_window::WM_DISCOVERY_EVENT, FD_READ);
}

void Discovery::OnReadable() {
  uint8_t datagram[protocol::kMaxBeaconSize];
  for (int i = 0; i < kMaxBeaconsPerMessage && m_hSocket != INVALID_SOCKET; ++i) {
    sockaddr_in from = {};
    int cbFrom = sizeof from;
    int n = recvfrom(m_hSocket, reinterpret_cast<char*>(datagram), sizeof datagram, 0,
                     reinterpret_cast<sockaddr*>(&from), &cbFrom);
    if (n == SOCKET_ERROR) {
      // A datagram larger than any beacon is no beacon; anything else means nothing is left.
      if (WSAGetLastError() == WSAEMSGSIZE) continue;
      return;
    }
    // Names with control characters or in the form of an address are refused here too, like
    // every other datagram that is not a well-formed beacon.
    protocol::Beacon beacon;
    if (protocol::ParseBeacon(datagram, size_t(n), beacon) != protocol::DecodeError::None) continue;
    OnBeacon(beacon.name, from.sin_addr.s_addr, beacon.tcpPort, beacon.goodbye);
  }
}

void Discovery::OnBeacon(const char* pszName, uint32_t nAddress, uint16_t nPort, bool bGoodbye) {
  if (bGoodbye) {
    // Believed once the server's port no longer answers: anyone on the machine can send it.
    if (m_servers.OnGoodbye(pszName, nAddress, nPort)) StartDueChecks();
    return;
  }
  switch (m_servers.OnBeacon(pszName, nAddress, nPort, GetTickCount())) {
    case ServerTable::BeaconResult::Added:
      Report({}, {pszName});
      return;
    case ServerTable::BeaconResult::Candidate:
    case ServerTable::BeaconResult::Claimed:
      StartDueChecks();
      return;
    case ServerTable::BeaconResult::Refreshed:
    case ServerTable::BeaconResult::Ignored:
    case ServerTable::BeaconResult::NameTaken:
      return;
  }
}

void Discovery::OnTimer() {
  const DWORD dwNow = GetTickCount();
  std::vector<std::string> removed;
  m_servers.Expire(dwNow, removed);
  Report(removed, {});
  for (size_t i = m_checks.size(); i-- > 0;)
    if (dwNow - m_checks[i].dwStartMs >= kPortCheckTimeoutMs) FinishCheck(i, false);
  StartDueChecks();
}

void Discovery::StartDueChecks() {
  std::vector<PortToCheck> due;
  m_servers.DuePortChecks(GetTickCount(), due);
  for (const PortToCheck& port : due)
    if (m_hwnd != nullptr && !StartCheck(port)) {
      m_checks.push_back(PortCheck{INVALID_SOCKET, port, GetTickCount()});
      FinishCheck(m_checks.size() - 1, false);
    }
}

// A non-blocking connect whose FD_CONNECT says accepted (error 0) or refused; nothing is sent.
bool Discovery::StartCheck(const PortToCheck& port) {
  SOCKET s = ::OpenSocket(SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  if (WSAAsyncSelect(s, m_hwnd, component_window::WM_CHECK_EVENT, FD_CONNECT) != 0) {
    closesocket(s);
    return false;
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = port.nAddress;
  addr.sin_port = htons(port.nPort);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    closesocket(s);
    return false;
  }
  m_checks.push_back(PortCheck{s, port, GetTickCount()});
  return true;
}

void Discovery::OnCheckEvent(SOCKET hSocket, WORD wError) {
  for (size_t i = 0; i < m_checks.size(); ++i)
    if (m_checks[i].hSocket == hSocket) return FinishCheck(i, wError == 0);
}

void Discovery::FinishCheck(size_t index, bool bAnswered) {
  const PortCheck check = m_checks[index];
  m_checks.erase(m_checks.begin() + std::ptrdiff_t(index));
  if (check.hSocket != INVALID_SOCKET) closesocket(check.hSocket);
  std::vector<std::string> removed, added;
  m_servers.OnPortChecked(check.port.nAddress, check.port.nPort, bAnswered, GetTickCount(), removed,
                          added);
  Report(removed, added);
}

void Discovery::Report(const std::vector<std::string>& removed,
                       const std::vector<std::string>& added) {
  for (const std::string& name : removed) {
    const char* pszName = name.c_str();
    m_delivery.Notify([pszName](IDataClientSink* s, DWORD c) { s->OnServerRemoved(c, pszName); });
  }
  for (const std::string& name : added) {
    const char* pszName = name.c_str();
    m_delivery.Notify([pszName](IDataClientSink* s, DWORD c) { s->OnServerAdded(c, pszName); });
    m_onAdded();
  }
}

// Discovery.cpp: beacons in, servers announced and forgotten.
#include "component/Discovery.h"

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
    : m_delivery(delivery), m_onAdded(std::move(onAdded)), m_servers(kMaxServers) {}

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
  m_servers.Clear();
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
    if (m_servers.OnGoodbye(pszName, nAddress, nPort))
      m_delivery.Notify([pszName](IDataClientSink* s, DWORD c) { s->OnServerRemoved(c, pszName); });
    return;
  }
  if (m_servers.OnBeacon(pszName, nAddress, nPort, GetTickCount()) !=
      ServerTable::BeaconResult::Added)
    return;
  m_delivery.Notify([pszName](IDataClientSink* s, DWORD c) { s->OnServerAdded(c, pszName); });
  m_onAdded();
}

void Discovery::ExpireServers() {
  std::vector<std::string> removed;
  m_servers.Expire(GetTickCount(), kServerSilenceMs, removed);
  for (const std::string& name : removed) {
    const char* pszName = name.c_str();
    m_delivery.Notify([pszName](IDataClientSink* s, DWORD c) { s->OnServerRemoved(c, pszName); });
  }
}

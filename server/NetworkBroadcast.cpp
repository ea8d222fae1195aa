#include "server/NetworkBroadcast.h"

#include <algorithm>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace server {
namespace {

// Address and mask in host byte order; the broadcast address sets every host bit.
void AddBroadcast(std::vector<asio::ip::address_v4>& out, uint32_t address, uint32_t mask) {
  const asio::ip::address_v4 broadcast(address | ~mask);
  if (std::find(out.begin(), out.end(), broadcast) == out.end()) out.push_back(broadcast);
}

}  // namespace

#ifdef _WIN32

std::vector<asio::ip::address_v4> LocalNetworkBroadcasts() {
  std::vector<asio::ip::address_v4> out;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return out;
  INTERFACE_INFO interfaces[64];
  DWORD bytes = 0;
  if (WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, interfaces, sizeof interfaces, &bytes,
               nullptr, nullptr) == 0) {
    for (DWORD i = 0; i < bytes / sizeof(INTERFACE_INFO); ++i) {
      const INTERFACE_INFO& info = interfaces[i];
      if (!(info.iiFlags & IFF_UP) || !(info.iiFlags & IFF_BROADCAST) ||
          (info.iiFlags & IFF_LOOPBACK) || info.iiAddress.Address.sa_family != AF_INET)
        continue;
      AddBroadcast(out, ntohl(info.iiAddress.AddressIn.sin_addr.s_addr),
                   ntohl(info.iiNetmask.AddressIn.sin_addr.s_addr));
    }
  }
  closesocket(s);
  return out;
}

#else

std::vector<asio::ip::address_v4> LocalNetworkBroadcasts() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST) ||
        (i->ifa_flags & IFF_LOOPBACK))
      continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    AddBroadcast(out, ntohl(address->sin_addr.s_addr), ntohl(mask->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return out;
}

#endif

}  // namespace server

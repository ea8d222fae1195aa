// NetworkBroadcast.h: the broadcast address of every local network this machine is on, for the
// server's beacons to the local network (--beacon-lan).
#pragma once

#include <vector>

#include "server/AsioConfig.h"

namespace server {

// The directed broadcast address of every IPv4 interface that is up, can broadcast and is not the
// loopback interface, each once, in the order the system lists them. Empty when there is none or
// the list cannot be read.
std::vector<asio::ip::address_v4> LocalNetworkBroadcasts();

}  // namespace server

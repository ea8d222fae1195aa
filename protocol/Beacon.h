// Beacon.h: the UDP datagram by which a data server announces itself.
//
// A server sends a beacon every beacon interval to each of its beacon destinations (by default
// the loopback broadcast address on kDefaultDiscoveryPort), and one with the goodbye flag when it
// shuts down. One datagram is one beacon; bytes after the fields of this version are ignored, so a
// newer minor version may append fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/Protocol.h"

namespace protocol {

struct Beacon {
  uint16_t versionMajor = kVersionMajor;
  uint16_t versionMinor = kVersionMinor;
  uint16_t tcpPort = 0;                // where the server accepts connections, never 0
  bool goodbye = false;                // the server is shutting down; forget it
  char name[kMaxNameLength + 1] = {};  // server name, NUL-terminated, 1 to kMaxNameLength bytes
};

// Appends one beacon datagram to `out`. False (and `out` unchanged) for an empty name, a name
// longer than kMaxNameLength, holding a NUL or a control character, or in the form of an address
// (NameRules.h), port 0, or lack of memory.
bool EncodeBeacon(std::vector<uint8_t>& out, std::string_view serverName, uint16_t tcpPort,
                  bool goodbye) noexcept;

// Parses one received datagram. DecodeError::None on success, with `out` filled; otherwise the
// reason (a name that EncodeBeacon would refuse is NameHasControl or NameIsAddress), and the
// contents of `out` are undefined. Never reads outside data[0, size), never throws.
DecodeError ParseBeacon(const uint8_t* data, size_t size, Beacon& out) noexcept;

}  // namespace protocol

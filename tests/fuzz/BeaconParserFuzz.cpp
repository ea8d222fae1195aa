// Fuzz target of the beacon parser: no read outside the datagram (the sanitizers), and a beacon
// that parses carries a valid name (no control character, not an address) and port and survives an
// encode and parse again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/Beacon.h"
#include "protocol/NameRules.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  protocol::Beacon b;
  if (protocol::ParseBeacon(data, size, b) != protocol::DecodeError::None) return 0;
  const size_t nameLength = strnlen(b.name, sizeof b.name);
  Require(nameLength >= 1 && nameLength <= protocol::kMaxNameLength);
  Require(b.tcpPort != 0);
  Require(!protocol::HasControlCharacter(b.name) && !protocol::IsAddressForm(b.name));
  Require(size >= 14 + nameLength && std::memcmp(data + 14, b.name, nameLength) == 0);

  std::vector<uint8_t> again;
  Require(protocol::EncodeBeacon(again, b.name, b.tcpPort, b.goodbye));
  protocol::Beacon c;
  Require(protocol::ParseBeacon(again.data(), again.size(), c) == protocol::DecodeError::None);
  Require(std::strcmp(b.name, c.name) == 0 && b.tcpPort == c.tcpPort && b.goodbye == c.goodbye);
  return 0;
}

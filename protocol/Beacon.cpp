#include "protocol/Beacon.h"

#include <cstring>
#include <stdexcept>

#include "protocol/ByteOrder.h"
#include "protocol/NameRules.h"

namespace protocol {
namespace {

// Byte offsets in a beacon datagram.
constexpr size_t kMagic = 0;        // u32
constexpr size_t kMajor = 4;        // u16
constexpr size_t kMinor = 6;        // u16
constexpr size_t kPort = 8;         // u16
constexpr size_t kFlags = 10;       // u16
constexpr size_t kNameLength = 12;  // u16, then the name
constexpr size_t kName = 14;
constexpr size_t kVersionEnd = 8;
constexpr uint16_t kGoodbyeFlag = 1;

}  // namespace

bool EncodeBeacon(std::vector<uint8_t>& out, std::string_view serverName, uint16_t tcpPort,
                  bool goodbye) noexcept {
  if (serverName.empty() || serverName.size() > kMaxNameLength ||
      serverName.find('\0') != std::string_view::npos || HasControlCharacter(serverName) ||
      IsAddressForm(serverName) || tcpPort == 0)
    return false;
  const size_t start = out.size();
  try {
    out.resize(start + kName + serverName.size(), 0);
  } catch (const std::exception&) {
    return false;
  }
  uint8_t* b = out.data() + start;
  le::Store32(b + kMagic, kBeaconMagic);
  le::Store16(b + kMajor, kVersionMajor);
  le::Store16(b + kMinor, kVersionMinor);
  le::Store16(b + kPort, tcpPort);
  le::Store16(b + kFlags, goodbye ? kGoodbyeFlag : 0);
  le::Store16(b + kNameLength, uint16_t(serverName.size()));
  std::memcpy(b + kName, serverName.data(), serverName.size());
  return true;
}

DecodeError ParseBeacon(const uint8_t* data, size_t size, Beacon& out) noexcept {
  if (size < kVersionEnd) return DecodeError::Truncated;
  if (le::Load32(data + kMagic) != kBeaconMagic) return DecodeError::BadMagic;
  out.versionMajor = le::Load16(data + kMajor);
  out.versionMinor = le::Load16(data + kMinor);
  if (!IsCompatibleVersion(out.versionMajor, out.versionMinor)) return DecodeError::VersionMismatch;
  if (size < kName) return DecodeError::Truncated;
  const size_t nameLength = le::Load16(data + kNameLength);
  if (nameLength > kMaxNameLength) return DecodeError::NameTooLong;
  if (size < kName + nameLength) return DecodeError::Truncated;
  if (nameLength == 0) return DecodeError::EmptyName;
  if (std::memchr(data + kName, 0, nameLength)) return DecodeError::NameHasNul;
  const std::string_view name(reinterpret_cast<const char*>(data + kName), nameLength);
  if (HasControlCharacter(name)) return DecodeError::NameHasControl;
  if (IsAddressForm(name)) return DecodeError::NameIsAddress;
  out.tcpPort = le::Load16(data + kPort);
  if (out.tcpPort == 0) return DecodeError::BadPort;
  out.goodbye = (le::Load16(data + kFlags) & kGoodbyeFlag) != 0;
  std::memcpy(out.name, data + kName, nameLength);
  out.name[nameLength] = '\0';
  return DecodeError::None;
}

}  // namespace protocol

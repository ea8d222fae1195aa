// ByteOrder.h: little-endian loads and stores on byte buffers, whatever the host's byte order.
// Internal to the protocol library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace protocol {
namespace le {

inline uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint64_t Load64(const uint8_t* p) {
  return uint64_t(Load32(p)) | (uint64_t(Load32(p + 4)) << 32);
}

inline double LoadDouble(const uint8_t* p) {
  uint64_t bits = Load64(p);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

inline void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

inline void StoreDouble(uint8_t* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  Store64(p, bits);
}

// True when this machine stores a double as its little-endian bytes.
inline bool HostIsLittleEndian() {
  const uint16_t probe = 1;
  uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

}  // namespace le

constexpr size_t RoundUpToFrameAlignment(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace protocol

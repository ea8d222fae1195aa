// LslTestSignal.h: the values the LSL test outlets push, which the tests expect back exactly:
// value k of channel c, for each channel format, exact in that format.
#pragma once

#include <cstdint>
#include <string>

namespace lsltest {

// Value k of channel c of a stream of doubles.
inline double DoubleValue(int channel, uint64_t k) {
  return double(int64_t(k)) / 8.0 + channel * 1000.0 + 0.1;
}

inline double OutletValue(const std::string& format, int channel, uint64_t k) {
  const auto i = int64_t(k);
  if (format == "float") return double(i % 100000) / 4.0 + channel * 1000.0;  // below 2^24 / 4
  if (format == "int32" || format == "int64") return double(i + 1000 * channel);
  if (format == "int16") return double((i * 7 + channel * 13) % 2000 - 1000);
  if (format == "int8") return double((i + channel * 3) % 200 - 100);
  return DoubleValue(channel, k);
}

}  // namespace lsltest

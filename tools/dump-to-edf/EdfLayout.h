// EdfLayout.h: the arithmetic of the output file: the data record length that holds a whole
// number of samples of every channel, the physical range as the header's 8-character fields can
// state it, and the conversion of samples to digital values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/dump-to-edf/DumpName.h"

namespace dump2edf {

// Longest data record the writer allows, in seconds.
constexpr std::int64_t kMaxRecordSeconds = 60;

struct RecordLength {
  std::int64_t seconds = 1;                    // whole seconds (1 when every rate is whole)
  std::vector<std::int64_t> samplesPerRecord;  // one per rate, in the given order
};

// The shortest record of whole seconds in which every rate gives a whole number of samples: the
// least common multiple of the rates' denominators (0.5 Hz and 1/3 Hz give 6 s). When that passes
// kMaxRecordSeconds, nothing, with culprit set to the index of the first rate that pushes it past.
std::optional<RecordLength> ChooseRecordLength(const std::vector<Rate>& rates,
                                               std::size_t* culprit);

// A physical limit as the header holds it: its text of at most 8 characters and its value.
struct HeaderNumber {
  std::string text;
  double value = 0;
};

// The greatest number of at most 8 characters not above x, and the least not below x; nothing
// when |x| is too large for 8 characters.
std::optional<HeaderNumber> HeaderNumberAtMost(double x);
std::optional<HeaderNumber> HeaderNumberAtLeast(double x);

// How one channel's samples become digital values.
struct Scaling {
  double factor = 1;      // samples (in the channel's unit) times this give the physical value
  std::string dimension;  // the physical dimension written, with the prefix that factor implies
  HeaderNumber physMin, physMax;
  int digMin = 0, digMax = 0;

  double Step() const { return (physMax.value - physMin.value) / (double(digMax) - digMin); }
  // The digital value nearest to the sample, held to the digital range; clipped is set when the
  // sample lay outside the physical range by more than half a step.
  int Digital(double sample, bool* clipped) const;
  // The digital values of n samples as little-endian integers of bytes (2 or 3) each at out;
  // returns how many were clipped. Writes nothing past the last value.
  std::size_t Pack(const double* samples, std::size_t n, int bytes, unsigned char* out) const;
};

// A unit as the header's 8-character field of printable ASCII holds it: the micro sign becomes
// u (µV as uV), the degree sign deg, the ohm sign Ohm. Nothing when the result is empty, longer
// than 8 characters or holds any other character.
std::optional<std::string> HeaderUnit(const std::string& unit);

// The scaling of a channel whose samples lie within [lo, hi] (in unit), for a digital range of
// 16 or 24 bits. Volts are written in V, mV or uV, whichever keeps the range's 8-character limits
// precise; other units as they are. A flat channel gets a range of one unit around its value.
// Nothing when the limits do not fit 8 characters.
std::optional<Scaling> ChooseScaling(double lo, double hi, const std::string& unit, int bits);

}  // namespace dump2edf

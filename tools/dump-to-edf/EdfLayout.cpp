// EdfLayout.cpp: record length, header numbers, scaling.
#include "tools/dump-to-edf/EdfLayout.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace dump2edf {

namespace {

constexpr std::size_t kHeaderNumberChars = 8;

// n / 10^decimals as text: 1234, 5 gives "0.01234"; trailing zeros after the point dropped.
std::string FixedText(long long n, int decimals) {
  std::string digits = std::to_string(std::llabs(n));
  if (decimals > 0) {
    if (digits.size() <= size_t(decimals)) digits.insert(0, decimals + 1 - digits.size(), '0');
    digits.insert(digits.size() - decimals, ".");
    while (digits.back() == '0') digits.pop_back();
    if (digits.back() == '.') digits.pop_back();
  }
  if (n < 0 && digits != "0") digits.insert(0, "-");
  return digits;
}

}  // namespace

std::optional<RecordLength> ChooseRecordLength(const std::vector<Rate>& rates,
                                               std::size_t* culprit) {
  RecordLength length;
  for (size_t i = 0; i < rates.size(); ++i) {
    length.seconds = std::lcm(length.seconds, rates[i].den);
    if (length.seconds > kMaxRecordSeconds) {
      if (culprit) *culprit = i;
      return std::nullopt;
    }
  }
  for (const Rate& r : rates) length.samplesPerRecord.push_back(r.num * (length.seconds / r.den));
  return length;
}

namespace {

// The nearest number of at most 8 characters on one side of x: the most decimals that still fit,
// the rounding done in long double and then checked against x exactly.
std::optional<HeaderNumber> HeaderNumberTowards(double x, bool up) {
  if (!std::isfinite(x) || std::fabs(x) >= 1e8) return std::nullopt;
  for (int decimals = 7; decimals >= 0; --decimals) {
    const long double scaled = static_cast<long double>(x) * std::pow(10.0L, decimals);
    long long n = static_cast<long long>(up ? std::ceil(scaled) : std::floor(scaled));
    std::string text = FixedText(n, decimals);
    const double value = std::strtod(text.c_str(), nullptr);
    if (up ? value < x : value > x) text = FixedText(up ? ++n : --n, decimals);
    if (text.size() <= kHeaderNumberChars) {
      return HeaderNumber{text, std::strtod(text.c_str(), nullptr)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<HeaderNumber> HeaderNumberAtMost(double x) { return HeaderNumberTowards(x, false); }

std::optional<HeaderNumber> HeaderNumberAtLeast(double x) { return HeaderNumberTowards(x, true); }

namespace {

// The digital value is floor(sample * gain + offset): one multiplication and one addition per
// sample, the division by the step done once.
struct Linear {
  double gain, offset;
  explicit Linear(const Scaling& s)
      : gain(s.factor / s.Step()), offset(s.digMin + 0.5 - s.physMin.value / s.Step()) {}
};

}  // namespace

int Scaling::Digital(double sample, bool* clipped) const {
  const Linear l(*this);
  const double d = std::floor(sample * l.gain + l.offset);
  if (d < digMin || d > digMax) {
    if (clipped) *clipped = true;
    return d < digMin ? digMin : digMax;
  }
  return static_cast<int>(d);
}

std::size_t Scaling::Pack(const double* samples, std::size_t n, int bytes,
                          unsigned char* out) const {
  const Linear l(*this);
  // u = sample * gain + offset - digMin, the value's distance from the digital minimum, held to
  // [0, span] before the conversion to an integer: never negative, so truncation is the floor,
  // and never rounded up past the span as a value just below span + 1 could be.
  const double shift = l.offset - digMin, span = double(digMax) - digMin;
  const std::int32_t base = digMin;
  std::size_t clipped = 0;
  auto digital = [&](double sample) {
    double u = sample * l.gain + shift;
    clipped += (u < 0) | (u >= span + 1);
    u = u < 0 ? 0 : u > span ? span : u;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(u) + base);
  };
  auto store = [](unsigned char* at, std::uint32_t v, std::size_t width) {
    const unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                 static_cast<unsigned char>(v >> 16),
                                 static_cast<unsigned char>(v >> 24)};
    std::memcpy(at, le, width);
  };
  if (n == 0) return 0;
  // Four bytes at once where the next value overwrites the fourth; the last value exactly.
  for (std::size_t i = 0; i + 1 < n; ++i, out += bytes) store(out, digital(samples[i]), 4);
  store(out, digital(samples[n - 1]), std::size_t(bytes));
  return clipped;
}

std::optional<std::string> HeaderUnit(const std::string& unit) {
  static const struct {
    const char* utf8;
    const char* ascii;
  } kSigns[] = {
      {"\u00b5", "u"}, {"\u03bc", "u"}, {"\u00b0", "deg"}, {"\u2126", "Ohm"}, {"\u03a9", "Ohm"}};
  std::string ascii;
  for (std::size_t i = 0; i < unit.size();) {
    const unsigned char ch = static_cast<unsigned char>(unit[i]);
    if (ch >= 0x20 && ch < 0x7f) {
      ascii += char(ch);
      ++i;
      continue;
    }
    bool known = false;
    for (const auto& sign : kSigns) {
      const std::size_t n = std::strlen(sign.utf8);
      if (unit.compare(i, n, sign.utf8) == 0) {
        ascii += sign.ascii;
        i += n;
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  if (ascii.empty() || ascii.size() > kHeaderNumberChars) return std::nullopt;
  return ascii;
}

std::optional<Scaling> ChooseScaling(double lo, double hi, const std::string& unit, int bits) {
  Scaling s;
  s.dimension = unit;
  if (unit == "V") {
    const double largest = std::max(std::fabs(lo), std::fabs(hi));
    if (largest < 1e-3) {
      s.factor = 1e6;
      s.dimension = "uV";
    } else if (largest < 1) {
      s.factor = 1e3;
      s.dimension = "mV";
    }
  }
  double a = lo * s.factor, b = hi * s.factor;
  if (!(a < b)) {
    a -= 1;
    b += 1;
  }
  const auto physMin = HeaderNumberAtMost(a);
  const auto physMax = HeaderNumberAtLeast(b);
  if (!physMin || !physMax) return std::nullopt;
  s.physMin = *physMin;
  s.physMax = *physMax;
  s.digMax = (1 << (bits - 1)) - 1;
  s.digMin = -(1 << (bits - 1));
  return s;
}

}  // namespace dump2edf

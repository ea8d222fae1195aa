// DumpSamples.cpp: scanning and decoding the text and binary forms.
#include "tools/dump-to-edf/DumpSamples.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace dump2edf {

namespace {

// The longest text line: "-1.000000e-308\r\n".
constexpr std::size_t kMaxLineChars = 16;
// The shortest line of a number: "1.000000e+00\n".
constexpr std::size_t kMinNumberLineChars = 13;

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Powers of ten that a double holds exactly: a product or quotient of one of them and a mantissa
// of seven digits is then rounded once, as a correct decimal conversion rounds it.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

double NumberValue(const char* begin, const char* end, bool negative, int mantissa, int exponent) {
  const int k = exponent - 6;
  double v;
  if (mantissa == 0) {
    v = 0.0;
  } else if (k >= 0 && k <= 22) {
    v = mantissa * kExactPowers[k];
  } else if (k < 0 && k >= -22) {
    v = mantissa / kExactPowers[-k];
  } else {
    std::from_chars(begin + (negative ? 1 : 0), end, v);
  }
  return negative ? -v : v;
}

// The line end at q: its length (1 or 2), or 0.
std::size_t LineEnd(const char* q, const char* end) {
  if (q < end && *q == '\n') return 1;
  if (end - q >= 2 && q[0] == '\r' && q[1] == '\n') return 2;
  return 0;
}

bool IsTextChar(char c) { return IsDigit(c) || std::strchr("+-.einfa\r", c) != nullptr; }

// What follows the last whole line: a text line cut short, rather than bytes of another form.
bool IsCutLine(const char* p, const char* end) {
  if (std::size_t(end - p) >= kMaxLineChars) return false;
  for (const char* q = p; q < end; ++q) {
    if (!IsTextChar(*q)) return false;
  }
  return true;
}

// A line of a number at an 8-byte boundary inside raw doubles: text appended after a switch to
// Text. Only number lines count; "nan" and "inf" are too short to tell from the bytes of a double.
bool NumberLineAt(const char* p, const char* end) {
  const char* q = *p == '-' ? p + 1 : p;
  if (end - q < 2 || !IsDigit(q[0]) || q[1] != '.') return false;
  double ignored;
  return ParseTextLine(p, end, &ignored) >= kMinNumberLineChars;
}

struct Range {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  std::uint64_t firstNonFinite = UINT64_MAX;

  void Add(double v, std::uint64_t index) {
    if (std::isfinite(v)) {
      if (v < min) min = v;
      if (v > max) max = v;
    } else if (firstNonFinite == UINT64_MAX) {
      firstNonFinite = index;
    }
  }
  void Into(ScanResult& r) const {
    r.firstNonFinite = firstNonFinite;
    if (min <= max) {
      r.min = min;
      r.max = max;
    }
  }
};

// Scans report their progress in steps of this many bytes.
constexpr std::size_t kProgressStep = 4 << 20;

void Report(std::atomic<std::uint64_t>* scanned, std::size_t bytes) {
  if (scanned) scanned->fetch_add(bytes, std::memory_order_relaxed);
}

ScanResult ScanText(const char* data, std::size_t size, std::atomic<std::uint64_t>* scanned) {
  ScanResult r;
  Range range;
  std::size_t at = 0, reported = 0;
  double v;
  while (at < size) {
    const std::size_t n = ParseTextLine(data + at, data + size, &v);
    if (n == 0) break;
    range.Add(v, r.samples++);
    at += n;
    if (at - reported >= kProgressStep) {
      Report(scanned, at - reported);
      reported = at;
    }
  }
  Report(scanned, size - reported);
  range.Into(r);
  r.kind = at == size                          ? ScanResult::kText
           : IsCutLine(data + at, data + size) ? ScanResult::kCutLine
                                               : ScanResult::kMixed;
  r.offset = at == size ? 0 : at;
  return r;
}

// A number line at p has a point as its second or third byte; few doubles' bytes look so.
// Without branches: it is asked of every sample.
bool MayBeNumberLine(const char* p) {
  const bool digit0 = IsDigit(p[0]), digit1 = IsDigit(p[1]);
  return (digit0 & (p[1] == '.')) | ((p[0] == '-') & digit1 & (p[2] == '.'));
}

double DoubleAt(const char* p) {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

ScanResult ScanBinary(const char* data, std::size_t size, std::atomic<std::uint64_t>* scanned) {
  ScanResult r;
  Range range;
  const std::size_t count = size / 8;
  const char* const end = data + size;
  // In chunks: a look at each sample's first bytes for the beginning of a line, then the range
  // without a branch per sample; a chunk with a non-finite sample is gone through again to find
  // it.
  constexpr std::size_t kChunk = 4096;
  std::size_t reported = 0;
  for (std::size_t first = 0; first < count; first += kChunk) {
    const std::size_t n = std::min(kChunk, count - first);
    const char* const chunk = data + first * 8;
    if (first * 8 - reported >= kProgressStep) {
      Report(scanned, first * 8 - reported);
      reported = first * 8;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (MayBeNumberLine(chunk + i * 8) && NumberLineAt(chunk + i * 8, end)) {
        for (std::size_t k = 0; k < i; ++k) range.Add(DoubleAt(chunk + k * 8), r.samples++);
        r.kind = ScanResult::kMixed;
        r.offset = (first + i) * 8;
        range.Into(r);
        Report(scanned, size - reported);
        return r;
      }
    }
    double lo = range.min, hi = range.max;
    bool nonFinite = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = DoubleAt(chunk + i * 8);
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
      nonFinite |= !(std::fabs(v) <= std::numeric_limits<double>::max());
    }
    if (!nonFinite) {
      range.min = lo;
      range.max = hi;
      r.samples += n;
    } else {
      for (std::size_t i = 0; i < n; ++i) range.Add(DoubleAt(chunk + i * 8), r.samples++);
    }
  }
  const std::size_t whole = count * 8;
  Report(scanned, size - reported);
  range.Into(r);
  r.kind = whole == size ? ScanResult::kBinary : ScanResult::kCutSample;
  r.offset = whole == size ? 0 : whole;
  return r;
}

}  // namespace

std::size_t ParseTextLine(const char* p, const char* end, double* value) {
  const char* q = p;
  const bool negative = q < end && *q == '-';
  if (negative) ++q;
  if (end - q >= 3 &&
      (std::memcmp(q, "inf", 3) == 0 || (!negative && std::memcmp(q, "nan", 3) == 0))) {
    const std::size_t n = LineEnd(q + 3, end);
    if (n == 0) return 0;
    const double inf = std::numeric_limits<double>::infinity();
    *value = q[0] == 'n' ? std::numeric_limits<double>::quiet_NaN() : negative ? -inf : inf;
    return std::size_t(q + 3 + n - p);
  }
  // d.dddddde+dd
  if (end - q < 12 || !IsDigit(q[0]) || q[1] != '.') return 0;
  int mantissa = q[0] - '0';
  for (int i = 2; i < 8; ++i) {
    if (!IsDigit(q[i])) return 0;
    mantissa = mantissa * 10 + (q[i] - '0');
  }
  if (q[8] != 'e' || (q[9] != '+' && q[9] != '-') || !IsDigit(q[10]) || !IsDigit(q[11])) return 0;
  int exponent = (q[10] - '0') * 10 + (q[11] - '0');
  const char* after = q + 12;
  if (after < end && IsDigit(*after)) exponent = exponent * 10 + (*after++ - '0');
  if (q[9] == '-') exponent = -exponent;
  const std::size_t n = LineEnd(after, end);
  if (n == 0) return 0;
  *value = NumberValue(p, after, negative, mantissa, exponent);
  return std::size_t(after + n - p);
}

ScanResult ScanDumpContent(const char* data, std::size_t size,
                           std::atomic<std::uint64_t>* scanned) {
  if (size == 0) return ScanResult{};
  double first;
  return ParseTextLine(data, data + size, &first) ? ScanText(data, size, scanned)
                                                  : ScanBinary(data, size, scanned);
}

std::size_t DecodeSamples(Form form, const char* data, std::size_t size, std::size_t& at,
                          double* out, std::size_t count) {
  if (form == Form::Binary) {
    const std::size_t n = std::min(count, (size - at) / 8);
    std::memcpy(out, data + at, n * 8);
    at += n * 8;
    return n;
  }
  std::size_t n = 0;
  while (n < count && at < size) {
    const std::size_t length = ParseTextLine(data + at, data + size, out + n);
    if (length == 0) break;
    at += length;
    ++n;
  }
  return n;
}

}  // namespace dump2edf

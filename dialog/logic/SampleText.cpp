#include "dialog/logic/SampleText.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace dumper {

namespace {

// Without a branch: the carriage return is written always and kept only for CR LF.
char* AppendLineEnd(char* out, LineEnd lineEnd) {
  out[0] = '\r';
  out += lineEnd == LineEnd::kCrLf ? 1 : 0;
  out[0] = '\n';
  return out + 1;
}

char* FormatNotFinite(char* out, double sample) {
  // One spelling for every NaN: the sign bit and payload of a NaN carry no meaning here.
  const char* word = std::isnan(sample) ? "nan" : (sample < 0 ? "-inf" : "inf");
  const std::size_t length = std::strlen(word);
  std::memcpy(out, word, length);
  return out + length;
}

// ---- The direct path: the seven digits of a sample from one 64 x 64-bit product.
//
// std::to_chars rounds exactly, whatever the sample, but in a 32-bit build it spends most of its
// time in 128-bit arithmetic made of 32-bit pieces (about 130 ns a sample here). The samples of a
// dump file are almost all of one kind: normal numbers of moderate size. For those, the sample
// times a power of ten, taken to 64 bits, gives the seven digits and tells whether they might be
// wrong: only when the exact value lies within the product's error of a halfway point between
// two seven-digit results. Then, and for every other sample, std::to_chars writes the line, so
// the bytes are always the ones it writes.

// 10^k as F * 2^s, F in [2^63, 2^64) rounded to nearest: exact for k >= 0 (5^k fits 64 bits up to
// k = 27), within half a unit of F below that.
struct Power {
  std::uint64_t f;
  int s;
};

constexpr int kMinPower = -27;
constexpr int kMaxPower = 27;

constexpr int BitLength(std::uint64_t v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

constexpr Power MakePower(int k) {
  std::uint64_t five = 1;
  for (int i = 0; i < (k < 0 ? -k : k); ++i) five *= 5;
  const int bits = BitLength(five);
  if (k >= 0) return Power{five << (64 - bits), k - (64 - bits)};
  // 2^(63 + bits) / 5^-k by long division, one quotient bit at a time, rounded to nearest.
  std::uint64_t q = 0, rem = 0;
  for (int i = 63 + bits; i >= 0; --i) {
    rem = rem * 2 + (i == 63 + bits ? 1 : 0);
    q <<= 1;
    if (rem >= five) {
      rem -= five;
      q |= 1;
    }
  }
  if (rem * 2 >= five) ++q;
  return Power{q, -(63 + bits) + k};
}

constexpr std::array<Power, kMaxPower - kMinPower + 1> MakePowers() {
  std::array<Power, kMaxPower - kMinPower + 1> powers{};
  for (int k = kMinPower; k <= kMaxPower; ++k)
    powers[static_cast<std::size_t>(k - kMinPower)] = MakePower(k);
  return powers;
}

constexpr std::array<Power, kMaxPower - kMinPower + 1> kPowers = MakePowers();

// The high 64 bits of a * b, less than 3 below them (the low product and the carries of the middle
// ones into the high half are left out): three 32 x 32-bit products, as the 32-bit build has no
// wider one.
inline std::uint64_t MultiplyHighApprox(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t aLo = static_cast<std::uint32_t>(a), aHi = a >> 32;
  const std::uint64_t bLo = static_cast<std::uint32_t>(b), bHi = b >> 32;
  return aHi * bHi + ((aLo * bHi) >> 32) + ((aHi * bLo) >> 32);
}

// The powers of ten of the exponents the direct path writes, as doubles: a sample whose magnitude
// is at or above kTenTo[e - kMinExponent] has a decimal exponent of at least e. Those beyond 1e22
// are rounded, which may make the first choice of exponent wrong by one; the scaling notices.
constexpr int kMinExponent = 6 - kMaxPower;
constexpr double kTenTo[] = {
    1e-21, 1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8,
    1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,   1e5,  1e6,
    1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19, 1e20,
    1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,  1e31,  1e32,  1e33, 1e34};
constexpr int kMaxExponent = kMinExponent + static_cast<int>(sizeof kTenTo / sizeof kTenTo[0]) - 2;
static_assert(kMaxExponent == 6 - kMinPower, "one power of ten for each exponent, and one more");

// The same powers as bit patterns: positive doubles are ordered as their bit patterns are, so the
// comparison needs no floating-point instruction.
struct TenToBits {
  std::uint64_t bits[sizeof kTenTo / sizeof kTenTo[0]];
  TenToBits() {
    for (std::size_t i = 0; i < sizeof kTenTo / sizeof kTenTo[0]; ++i)
      std::memcpy(&bits[i], &kTenTo[i], sizeof bits[i]);
  }
};
const TenToBits kTenToBits;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* PutPair(char* out, std::uint32_t v) {
  std::memcpy(out, kDigitPairs + 2 * v, 2);
  return out + 2;
}

enum class Scaled { Ok, TooSmall, TooLarge, Unsure };

// The sample's magnitude (mantissa m with its implicit bit, m * 2^(biased - 1075)) times 10^k,
// rounded to an integer, when that is certain.
inline Scaled ScaleToDigits(std::uint64_t m, int biased, int k, std::uint32_t& digits) {
  const Power& p = kPowers[static_cast<std::size_t>(k - kMinPower)];
  // m << 11 is in [2^63, 2^64). The high half h of its product with F is the scaled value in
  // units of 2^-(32 + shift), at most half a unit above the exact value (from F's rounding) and
  // less than 3.5 below it. The seven digits are in its top 32 bits.
  const std::uint64_t h = MultiplyHighApprox(m << 11, p.f);
  const std::uint32_t top = static_cast<std::uint32_t>(h >> 32);
  const std::uint32_t low = static_cast<std::uint32_t>(h);
  const int shift = 1022 - 32 - biased - p.s;
  if (shift < 1 || shift > 12) return Scaled::Unsure;
  const std::uint32_t whole = top >> shift;
  if (whole < 1000000) return Scaled::TooSmall;
  if (whole >= 10000000) return Scaled::TooLarge;
  const std::uint32_t fraction = top & ((1u << shift) - 1);
  const std::uint32_t half = 1u << (shift - 1);
  // The exact value may lie on either side of halfway when h is halfway or up to 3 units below:
  // then to_chars decides.
  if ((fraction == half && low == 0) || (fraction + 1 == half && low >= 0xFFFFFFFDu))
    return Scaled::Unsure;
  digits = whole + (fraction >= half ? 1 : 0);
  return Scaled::Ok;
}

// The line of a finite sample by the direct path; nullptr when the sample is not one it takes.
inline char* FormatDirect(char* out, std::uint64_t bits) {
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0) return nullptr;  // zero and subnormal numbers
  // floor(log10(2^e)): the decimal exponent or one less.
  int exponent = ((biased - 1023) * 1233) >> 12;
  if (exponent < kMinExponent || exponent > kMaxExponent) return nullptr;
  const std::uint64_t magnitude = bits & ~(std::uint64_t{1} << 63);
  // Without a branch: which way this goes varies from sample to sample, as does the sign below.
  exponent += magnitude >= kTenToBits.bits[exponent + 1 - kMinExponent] ? 1 : 0;
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  std::uint32_t digits = 0;
  for (int attempt = 0;; ++attempt) {
    const int k = 6 - exponent;
    if (k < kMinPower || k > kMaxPower || attempt == 2) return nullptr;
    const Scaled scaled = ScaleToDigits(m, biased, k, digits);
    if (scaled == Scaled::Ok) break;
    if (scaled == Scaled::Unsure) return nullptr;
    exponent += scaled == Scaled::TooLarge ? 1 : -1;
  }
  if (digits == 10000000) {  // rounding carried into the exponent
    digits = 1000000;
    ++exponent;
  }
  *out = '-';
  out += bits >> 63;
  // digits / 10^6 as a 32.32 fixed-point number, never below the exact value and less than
  // 12 * 2^-32 above it: the integer part is the first digit, and each multiplication of the
  // fraction by 100 brings the next two (the excess grows to less than 0.003 of the last digit).
  std::uint64_t y = (digits * std::uint64_t{4503599628u} + ((1u << 20) - 1)) >> 20;
  out[0] = static_cast<char>('0' + (y >> 32));
  out[1] = '.';
  y = static_cast<std::uint32_t>(y) * std::uint64_t{100};
  out = PutPair(out + 2, static_cast<std::uint32_t>(y >> 32));
  y = static_cast<std::uint32_t>(y) * std::uint64_t{100};
  out = PutPair(out, static_cast<std::uint32_t>(y >> 32));
  y = static_cast<std::uint32_t>(y) * std::uint64_t{100};
  out = PutPair(out, static_cast<std::uint32_t>(y >> 32));
  out[0] = 'e';
  out[1] = exponent < 0 ? '-' : '+';
  // |exponent| <= 6 - kMinPower + 1 < 100: always two digits.
  return PutPair(out + 2, static_cast<std::uint32_t>(exponent < 0 ? -exponent : exponent));
}

inline char* FormatLine(char* out, double sample, LineEnd lineEnd) {
  std::uint64_t bits;
  std::memcpy(&bits, &sample, sizeof bits);
  char* end;
  if (((bits >> 52) & 0x7ff) != 0x7ff) {
    end = FormatDirect(out, bits);
    // Scientific with precision 6 is exactly C's %e with a two-digit minimum exponent.
    if (!end)
      end = std::to_chars(out, out + kMaxSampleLineChars - 2, sample, std::chars_format::scientific,
                          6)
                .ptr;
  } else {
    end = FormatNotFinite(out, sample);
  }
  return AppendLineEnd(end, lineEnd);
}

}  // namespace

char* FormatSampleLine(char* out, double sample) { return FormatLine(out, sample, LineEnd::kCrLf); }

char* FormatSampleLines(char* out, const double* samples, std::size_t count, LineEnd lineEnd) {
  for (std::size_t i = 0; i < count; ++i) out = FormatLine(out, samples[i], lineEnd);
  return out;
}

void AppendSampleLines(std::string& text, const double* samples, std::size_t count) {
  const std::size_t start = text.size();
  text.resize(start + SampleTextCapacity(count));
  char* const begin = &text[0] + start;
  char* const end = FormatSampleLines(begin, samples, count);
  text.resize(start + static_cast<std::size_t>(end - begin));
}

}  // namespace dumper

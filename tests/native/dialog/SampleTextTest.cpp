#include "dialog/logic/SampleText.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace dumper {
namespace {

using Limits = std::numeric_limits<double>;

struct SampleCase {
  double sample;
  std::string expected;
};

const SampleCase kSampleCases[] = {
    {0.5, "5.000000e-01\r\n"},
    {-0.00012, "-1.200000e-04\r\n"},
    {1e-300, "1.000000e-300\r\n"},
    {1.0, "1.000000e+00\r\n"},
    {0.0, "0.000000e+00\r\n"},
    {-0.0, "-0.000000e+00\r\n"},
    {123456789.0, "1.234568e+08\r\n"},
    {9.9999996, "1.000000e+01\r\n"},  // rounding carries into the exponent
    {0.000042, "4.200000e-05\r\n"},
    {Limits::max(), "1.797693e+308\r\n"},
    {-Limits::max(), "-1.797693e+308\r\n"},
    {Limits::min(), "2.225074e-308\r\n"},
    {Limits::denorm_min(), "4.940656e-324\r\n"},
    {-Limits::denorm_min(), "-4.940656e-324\r\n"},
    {Limits::infinity(), "inf\r\n"},
    {-Limits::infinity(), "-inf\r\n"},
    {Limits::quiet_NaN(), "nan\r\n"},
    {-Limits::quiet_NaN(), "nan\r\n"},
    {Limits::signaling_NaN(), "nan\r\n"},
};

TEST(SampleText, EachSampleAsPercentEWithCrLf) {
  for (const SampleCase& c : kSampleCases) {
    // Exactly the promised room, on the heap, so that a write past it shows under the sanitizer.
    auto buffer = std::make_unique<char[]>(kMaxSampleLineChars);
    char* end = FormatSampleLine(buffer.get(), c.sample);
    EXPECT_EQ(std::string(buffer.get(), end), c.expected) << "sample " << c.expected;
  }
}

TEST(SampleText, BlockIsTheLinesInOrderAppendedToTheBuffer) {
  std::vector<double> samples;
  std::string expected = "kept\r\n";
  for (const SampleCase& c : kSampleCases) {
    samples.push_back(c.sample);
    expected += c.expected;
  }
  std::string text = "kept\r\n";
  AppendSampleLines(text, samples.data(), samples.size());
  EXPECT_EQ(text, expected);

  // A buffer reused for the next block: cleared by the caller, same result.
  text.clear();
  AppendSampleLines(text, samples.data(), 2);
  EXPECT_EQ(text, "5.000000e-01\r\n-1.200000e-04\r\n");

  AppendSampleLines(text, samples.data(), 0);
  EXPECT_EQ(text, "5.000000e-01\r\n-1.200000e-04\r\n");
}

// The lines of a file opened while Binary was selected: the same text, each line ending in LF
// alone, from the direct path and from to_chars alike.
TEST(SampleText, LinesEndInLfAloneWhenAsked) {
  std::vector<double> samples;
  std::string expected;
  for (const SampleCase& c : kSampleCases) {
    samples.push_back(c.sample);
    expected += c.expected.substr(0, c.expected.size() - 2) + "\n";
  }
  auto buffer = std::make_unique<char[]>(SampleTextCapacity(samples.size()));
  const char* end = FormatSampleLines(buffer.get(), samples.data(), samples.size(), LineEnd::kLf);
  EXPECT_EQ(std::string(static_cast<const char*>(buffer.get()), end), expected);
}

TEST(SampleText, WorstCaseBlockFitsItsCapacity) {
  const std::vector<double> samples(1000, -Limits::denorm_min());
  auto buffer = std::make_unique<char[]>(SampleTextCapacity(samples.size()));
  const char* end = FormatSampleLines(buffer.get(), samples.data(), samples.size());
  EXPECT_EQ(end - buffer.get(), static_cast<std::ptrdiff_t>(SampleTextCapacity(samples.size())));
  EXPECT_EQ(std::string(buffer.get(), 16), "-4.940656e-324\r\n");
}

// What the line must be: C's %e, which std::to_chars in scientific form with precision 6 writes
// exactly, rounding correctly whatever the sample.
std::string ReferenceLine(double sample) {
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, sample, std::chars_format::scientific, 6);
  return std::string(buffer, result.ptr) + "\r\n";
}

double FromBits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::uint64_t ToBits(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// Counts the samples whose line differs from the reference, and keeps the first few.
struct Comparison {
  std::size_t nChecked = 0;
  std::vector<std::string> mismatches;

  void Check(double sample) {
    if (!std::isfinite(sample)) return;
    ++nChecked;
    char buffer[kMaxSampleLineChars];
    const std::string line(buffer, FormatSampleLine(buffer, sample));
    const std::string expected = ReferenceLine(sample);
    if (line != expected && mismatches.size() < 10)
      mismatches.push_back(expected + " written as " + line);
  }
};

// Most samples take a quicker path than a correctly rounding conversion, so the lines are
// compared with one for samples of every kind: arbitrary bit patterns, the microvolt range of
// the data, and the hard ones, the doubles nearest to the halfway points between two
// seven-digit results, where a product of limited precision can round the wrong way.
TEST(SampleText, EveryLineIsTheCorrectlyRoundedOne) {
  std::mt19937_64 random(20261222);
  Comparison comparison;

  for (int i = 0; i < 300000; ++i) comparison.Check(FromBits(random()));

  std::uniform_real_distribution<double> exponent(-9.0, 3.0);
  for (int i = 0; i < 300000; ++i) {
    const double magnitude = std::pow(10.0, exponent(random));
    comparison.Check((random() & 1) ? magnitude : -magnitude);
  }

  // d.dddddd5 x 10^e for random seven-digit d at every decimal exponent of normal doubles (many
  // more where the quick path writes the line), with the doubles within three units of it on
  // either side.
  std::uniform_int_distribution<std::uint32_t> digits(1000000, 9999999);
  for (int e = -307; e <= 307; ++e) {
    const int nPoints = (e >= -30 && e <= 40) ? 4000 : 100;
    for (int i = 0; i < nPoints; ++i) {
      char text[32];
      std::snprintf(text, sizeof text, "%u5e%d", digits(random), e - 7);
      const std::uint64_t nearest = ToBits(std::strtod(text, nullptr));
      for (int delta = -3; delta <= 3; ++delta) comparison.Check(FromBits(nearest + delta));
    }
  }

  // Exact halfway points that doubles can hold: small integers and binary fractions.
  for (std::uint32_t d = 1000000; d < 1010000; ++d) {
    comparison.Check(d + 0.5);
    comparison.Check((d + 0.5) * 0.125);
    comparison.Check((d * 10.0 + 5.0) * 1024.0);
  }

  EXPECT_GT(comparison.nChecked, 2500000u);
  EXPECT_TRUE(comparison.mismatches.empty())
      << comparison.mismatches.size() << " or more, e.g. " << comparison.mismatches.front();
}

}  // namespace
}  // namespace dumper

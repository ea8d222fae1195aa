#include "dialog/logic/SampleText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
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

TEST(SampleText, WorstCaseBlockFitsItsCapacity) {
  const std::vector<double> samples(1000, -Limits::denorm_min());
  auto buffer = std::make_unique<char[]>(SampleTextCapacity(samples.size()));
  const char* end = FormatSampleLines(buffer.get(), samples.data(), samples.size());
  EXPECT_EQ(end - buffer.get(), static_cast<std::ptrdiff_t>(SampleTextCapacity(samples.size())));
  EXPECT_EQ(std::string(buffer.get(), 16), "-4.940656e-324\r\n");
}

}  // namespace
}  // namespace dumper

// The two forms of a dump file told apart, their faults found with the byte where they begin, and
// the text form decoded exactly as a correct decimal conversion does.
#include "tools/dump-to-edf/DumpSamples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dialog/logic/SampleText.h"

using namespace dump2edf;

namespace {

std::string Text(const std::vector<double>& samples) {
  std::string text;
  dumper::AppendSampleLines(text, samples.data(), samples.size());
  return text;
}

std::string Raw(const std::vector<double>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 8);
}

ScanResult Scan(const std::string& content) {
  return ScanDumpContent(content.data(), content.size());
}

TEST(DumpSamples, TellsTheFormsAndTheirFaultsApart) {
  const std::vector<double> a = {0.5, -0.00012, 1e-300};  // 14 + 15 + 15 bytes of text
  const std::vector<double> b = {3.25, -7.0};
  const struct {
    const char* what;
    std::string content;
    ScanResult::Kind kind;
    std::uint64_t offset;
    std::uint64_t samples;
  } cases[] = {
      {"nothing", "", ScanResult::kEmpty, 0, 0},
      {"text, CR LF", Text(a), ScanResult::kText, 0, 3},
      {"text with three-digit exponents", "5.000000e-001\r\n-1.200000e-004\r\n", ScanResult::kText,
       0, 2},
      {"text, then lines of another format", "5.000000e-01\n-1.0e+00\n1.250000e+02\n",
       ScanResult::kMixed, 13, 1},
      {"text, LF alone", "5.000000e-01\n1.250000e+02\n", ScanResult::kText, 0, 2},
      {"raw doubles", Raw(b), ScanResult::kBinary, 0, 2},
      {"text, then raw doubles after a switch", Text(a) + Raw(b), ScanResult::kMixed, 44, 3},
      {"raw doubles, then text after a switch", Raw(b) + Text(a), ScanResult::kMixed, 16, 2},
      {"text, raw, text", Text(a) + Raw(b) + Text(b), ScanResult::kMixed, 44, 3},
      {"text cut inside its last line", Text(a) + "1.2500", ScanResult::kCutLine, 44, 3},
      {"text cut before its line feed", Text(a) + "1.250000e+02\r", ScanResult::kCutLine, 44, 3},
      {"raw doubles cut inside a sample", Raw(b) + std::string("\x01\x02\x03", 3),
       ScanResult::kCutSample, 16, 2},
  };
  for (const auto& c : cases) {
    const ScanResult r = Scan(c.content);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.offset, c.offset) << c.what;
    EXPECT_EQ(r.samples, c.samples) << c.what;
  }
}

TEST(DumpSamples, MeasuresTheRangeAndFindsValuesTheOutputCannotHold) {
  const std::vector<double> samples = {2.5, -1.0, 7.0, 0.0};
  for (const std::string& content : {Text(samples), Raw(samples)}) {
    const ScanResult r = Scan(content);
    EXPECT_EQ(r.min, -1.0);
    EXPECT_EQ(r.max, 7.0);
    EXPECT_EQ(r.firstNonFinite, UINT64_MAX);
  }
  const double inf = INFINITY;
  for (const auto& with : {std::vector<double>{1, 2, NAN, 3}, std::vector<double>{1, 2, -inf}}) {
    EXPECT_EQ(Scan(Text(with)).firstNonFinite, 2u);
    EXPECT_EQ(Scan(Raw(with)).firstNonFinite, 2u);
    EXPECT_EQ(Scan(Text(with)).kind, ScanResult::kText);
  }
}

// Every value the dumper writes reads back as the nearest double to its text, and the decoder
// gives the same values in any chunking.
TEST(DumpSamples, TextDecodesAsACorrectConversion) {
  std::mt19937_64 random(19);
  std::vector<double> samples = {0.0,
                                 -0.0,
                                 1e-308,
                                 -2.2250738585072014e-308,
                                 1.7976931348623157e308,
                                 5e-324,
                                 123456.789,
                                 -9.999999e-23,
                                 1e22,
                                 4.9999995e-7};
  std::uniform_real_distribution<double> exponent(-320, 308);
  for (int i = 0; i < 20000; ++i) {
    samples.push_back((random() & 1 ? -1 : 1) * std::pow(10.0, exponent(random)));
  }
  const std::string text = Text(samples);
  ASSERT_EQ(Scan(text).kind, ScanResult::kText);

  std::vector<double> decoded(samples.size());
  std::size_t at = 0, n = 0;
  while (n < samples.size()) {
    const std::size_t got =
        DecodeSamples(Form::Text, text.data(), text.size(), at, decoded.data() + n, 1 + n % 7);
    ASSERT_GT(got, 0u);
    n += got;
  }
  EXPECT_EQ(at, text.size());
  const char* line = text.data();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double expected = std::strtod(line, nullptr);
    ASSERT_EQ(std::memcmp(&decoded[i], &expected, 8), 0)
        << std::string(line, std::strchr(line, '\r')) << " decoded as " << decoded[i];
    line = std::strchr(line, '\n') + 1;
  }
}

}  // namespace

// Dump file names read back: id, name, rate and stamp, names with '-' in them, and every way a
// name can fail to parse.
#include "tools/dump-to-edf/DumpName.h"

#include <gtest/gtest.h>

#include "dialog/logic/DumpFileName.h"

using namespace dump2edf;

namespace {

TEST(DumpName, ReadsBackWhatTheDumperComposes) {
  struct Case {
    int id;
    const char* name;
    double rate;
    const char* stamp;
    Rate expected;
    bool exact;
  } cases[] = {
      {3, "EEG1", 256, "20261222_140312", {256, 1}, true},
      {0, "Fp-1", 256, "20261222_140312", {256, 1}, true},
      {99, "a-b-256.0-c", 1000, "20240229_235959", {1000, 1}, true},
      {7, "", 0.5, "20261222_140312", {1, 2}, true},
      {12, "Resp", 12.5, "", {25, 2}, true},
      {4, "-", 100.0 / 3, "20261222_140312", {333, 10}, false},
      {5, "x", 0.1, "20261222_140312", {1, 10}, false},
      {6, "Slow", 0.04, "20261222_140312", {0, 1}, false},  // below 0.05 Hz: "0.0"
  };
  for (const Case& c : cases) {
    // The name exactly as the dumper makes it, without its directory.
    const std::string file = dumper::ComposeDumpPath("", c.id, c.name, c.rate, c.stamp);
    std::string why;
    const auto parsed = ParseDumpFileName(file, &why);
    ASSERT_TRUE(parsed) << file << ": " << why;
    EXPECT_EQ(parsed->id, c.id) << file;
    EXPECT_EQ(parsed->name, c.name) << file;
    EXPECT_EQ(parsed->rate, c.expected) << file;
    EXPECT_EQ(parsed->rateExact, c.exact) << file;
    EXPECT_EQ(parsed->stamp, c.stamp) << file;
  }
}

TEST(DumpName, RefusesNamesThatDoNotParse) {
  const struct {
    const char* file;
    const char* why;
  } cases[] = {
      {",3-EEG-256.0-20261222_140312.dat", ".txt"},
      {"3-EEG-256.0-20261222_140312.txt", "comma"},
      {",3-EEG-256.0-2026122_140312.txt", "stamp"},
      {",3-EEG-256.0-20261322_140312.txt", "stamp"},  // month 13
      {",3-EEG-256.0-20230229_140312.txt", "stamp"},  // not a leap year
      {",3-EEG-256.0-20261222_246012.txt", "stamp"},
      {",3-EEG-256-20261222_140312.txt", "rate"},
      {",3-EEG-256.00-20261222_140312.txt", "rate"},
      {",3-EEG-abc.0-20261222_140312.txt", "rate"},
      {",3-EEG-99999999999.0-20261222_140312.txt", "rate"},
      {",-EEG-256.0-20261222_140312.txt", "id"},
      {",03-EEG-256.0-20261222_140312.txt", "id"},
      {",100-EEG-256.0-20261222_140312.txt", "id"},
      {",x-EEG-256.0-20261222_140312.txt", "id"},
      {",3EEG-256.0-20261222_140312.txt", "id"},
      {",256.0-20261222_140312.txt", "'-'"},
      {",.txt", "'-'"},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto parsed = ParseDumpFileName(c.file, &why);
    EXPECT_FALSE(parsed) << c.file << " parsed as id " << parsed->id << " name " << parsed->name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.file << ": " << why;
  }
}

TEST(DumpName, ExactRatesGivenByTheUser) {
  const struct {
    const char* text;
    std::optional<Rate> rate;
  } cases[] = {
      {"256", Rate{256, 1}},         {"0.5", Rate{1, 2}},     {"33.33", Rate{3333, 100}},
      {"100/3", Rate{100, 3}},       {"200/6", Rate{100, 3}}, {"1/61", Rate{1, 61}},
      {"0", std::nullopt},           {"0/5", std::nullopt},   {"5/0", std::nullopt},
      {"-3", std::nullopt},          {"1e3", std::nullopt},   {"", std::nullopt},
      {"2.", std::nullopt},          {".5", std::nullopt},    {"1/2/3", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseExactRate(c.text), c.rate) << c.text;
  }
  EXPECT_EQ((Rate{100, 3}.Text()), "100/3");
  EXPECT_EQ((Rate{1, 2}.Text()), "0.5");
  EXPECT_EQ((Rate{512, 1}.Text()), "512");
}

}  // namespace

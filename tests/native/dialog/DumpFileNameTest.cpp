#include "dialog/logic/DumpFileName.h"

#include <gtest/gtest.h>

#include <string>

namespace dumper {
namespace {

struct DirectoryCase {
  std::string box;
  std::string expected;
};

TEST(DumpFileName, DirectoryEndsInExactlyOneBackslash) {
  const DirectoryCase cases[] = {
      {"C:\\Data", "C:\\Data\\"},
      {"C:\\", "C:\\"},
      {"", "\\"},
      {"C:/Data/", "C:/Data/\\"},  // only the backslash counts as a separator
      {"\\\\host\\share\\", "\\\\host\\share\\"},
      {"relative", "relative\\"},
  };
  for (const DirectoryCase& c : cases) {
    EXPECT_EQ(DumpDirectory(c.box), c.expected) << "box '" << c.box << "'";
  }
}

struct PathCase {
  const char* what;
  std::string box;
  int id;
  std::string name;
  double rate;
  std::string stamp;
  std::string expected;
};

TEST(DumpFileName, PathPieceByPiece) {
  const PathCase cases[] = {
      {"with stamp", "C:\\Data", 3, "EEG1", 256.0, "20240131_235959",
       "C:\\Data\\,3-EEG1-256.0-20240131_235959.txt"},
      {"before any connection", "C:\\Data", 3, "EEG1", 256.0, "", "C:\\Data\\,3-EEG1-256.0-.txt"},
      {"empty box", "", 0, "x", 1.0, "", "\\,0-x-1.0-.txt"},
      {"box ending in a backslash", "C:\\", 99, "Fp1 Ref", 500.0, "20000101_000000",
       "C:\\,99-Fp1 Ref-500.0-20000101_000000.txt"},
      {"box ending in a slash", "C:/out/", 7, "a", 2.0, "", "C:/out/\\,7-a-2.0-.txt"},
      {"rate rounded to one decimal", "D", 1, "n", 250.04, "", "D\\,1-n-250.0-.txt"},
      {"rate rounding carries", "D", 1, "n", 99.96, "", "D\\,1-n-100.0-.txt"},
      {"fractional rate", "D", 1, "n", 0.05, "", "D\\,1-n-0.1-.txt"},
      {"empty name", "D", 12, "", 10.0, "", "D\\,12--10.0-.txt"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(ComposeDumpPath(DumpDirectory(c.box), c.id, c.name, c.rate, c.stamp), c.expected)
        << c.what;
  }
}

TEST(DumpFileName, PathLimitIsExactlyTheSlot) {
  // "C:\D\" + ",1-" + name + "-1.0-" + stamp + ".txt" is 32 characters beside the name.
  const std::string stamp = "20240131_235959";
  const std::string fits = ComposeDumpPath("C:\\D\\", 1, std::string(227, 'n'), 1.0, stamp);
  const std::string tooLong = ComposeDumpPath("C:\\D\\", 1, std::string(228, 'n'), 1.0, stamp);
  ASSERT_EQ(fits.size(), 259u);
  ASSERT_EQ(tooLong.size(), 260u);
  EXPECT_TRUE(DumpPathFits(fits));
  EXPECT_FALSE(DumpPathFits(tooLong));

  // A long name is composed whole, so the refusal can log the path as it would have been.
  const std::string name300(300, 'q');
  const std::string path = ComposeDumpPath("C:\\D\\", 1, name300, 1.0, stamp);
  EXPECT_EQ(path, "C:\\D\\,1-" + name300 + "-1.0-" + stamp + ".txt");
  EXPECT_FALSE(DumpPathFits(path));
  EXPECT_TRUE(IsChannelNameUsableInPath(name300));
}

struct NameCase {
  std::string name;
  bool usable;
};

TEST(DumpFileName, HostileChannelNamesAreRefused) {
  const NameCase cases[] = {
      {"EEG1", true},
      {"", true},
      {"Fp1-Ref 2.5 (left)", true},
      {"caf\xc3\xa9", true},  // bytes above 127 are ordinary characters
      {"\x7f", true},
      {" ", true},
      {"a\\b", false},
      {"..\\..\\evil", false},
      {"a/b", false},
      {"C:stream", false},
      {"name:", false},
      {"<", false},
      {">", false},
      {"\"quoted\"", false},
      {"a|b", false},
      {"what?", false},
      {"*", false},
      {"tab\there", false},
      {"\x01", false},
      {"\x1f", false},
      {"two\r\nlines", false},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(IsChannelNameUsableInPath(c.name), c.usable) << "name '" << c.name << "'";
  }
}

struct StampCase {
  int year, month, day, hour, minute, second;
  std::string expected;
};

TEST(DumpFileName, ConnectStampIsZeroPadded) {
  const StampCase cases[] = {
      {2024, 1, 31, 23, 59, 59, "20240131_235959"},
      {2000, 12, 1, 0, 0, 0, "20001201_000000"},
      {7, 2, 3, 4, 5, 6, "00070203_040506"},
  };
  for (const StampCase& c : cases) {
    const std::string stamp =
        FormatConnectStamp(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(stamp, c.expected);
    EXPECT_EQ(stamp.size(), kConnectStampChars);
  }
}

}  // namespace
}  // namespace dumper

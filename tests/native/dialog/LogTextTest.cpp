#include "dialog/logic/LogText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace dumper {
namespace {

struct LineCase {
  std::string actual;
  std::string expected;
};

TEST(LogText, LinesAreExactlyTheCatalogue) {
  const std::int32_t kMinId = std::numeric_limits<std::int32_t>::min();
  const LineCase cases[] = {
      {ChannelAddedLine(3, "EEG1", 256.0), "Channel Added: 3  EEG1  256.0\r\n"},
      {ChannelAddedLine(-1, "x", 250.04), "Channel Added: -1  x  250.0\r\n"},
      {ChannelAddedLine(100, "", 0.0), "Channel Added: 100    0.0\r\n"},
      {ChannelAddedLine(kMinId, "n", 0.05), "Channel Added: -2147483648  n  0.1\r\n"},
      {ChannelRemovedLine(7), "Channel Removed: 7\r\n"},
      {ChannelRemovedLine(-7), "Channel Removed: -7\r\n"},
      {ChannelNameChangedLine(12, "Fp1"), "Channel Name Changed: 12  Fp1\r\n"},
      {ChannelNameChangedLine(12, "two\r\nlines"),
       "Channel Name Changed: 12  two\\x0D\\x0Alines\r\n"},
      {ChannelSampleRateChangedLine(5, 0.0), "Channel Sample Rate Changed: 5  0.0\r\n"},
      {ChannelSampleRateChangedLine(-5, 250.04), "Channel Sample Rate Changed: -5  250.0\r\n"},
      {ChannelSampleRateChangedLine(5, 99.96), "Channel Sample Rate Changed: 5  100.0\r\n"},
      {ConnectionFailedLine(static_cast<std::int32_t>(0x80004005u)),
       "Connection failed: 0x80004005\r\n"},
      {ConnectionFailedLine(1), "Connection failed: 0x00000001\r\n"},
      {ConnectionFailedLine(static_cast<std::int32_t>(0x8007000Eu)),
       "Connection failed: 0x8007000e\r\n"},
      {OpenedFileLine("C:\\Data\\,3-EEG1-256.0-.txt"),
       "Opened file: C:\\Data\\,3-EEG1-256.0-.txt\r\n"},
      {ErrorOpeningFileLine("\\,0-a/b-1.0-.txt"), "Error opening file: \\,0-a/b-1.0-.txt\r\n"},
      {ErrorWritingFileLine("Z:\\dev\\full"), "Error writing file: Z:\\dev\\full\r\n"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// A name or path from outside never makes a line of its own: every control character is written
// as a visible escape, and every other byte (backslashes of paths, Latin-1 letters) as it is.
TEST(LogText, ControlCharactersAndUndefinedBytesInNamesAreEscapedAndNothingElse) {
  const LineCase cases[] = {
      {EscapeForLog("Lab Rack 2"), "Lab Rack 2"},
      {EscapeForLog("C:\\Data\\x0D.txt"), "C:\\Data\\x0D.txt"},
      {EscapeForLog("\xe9t\xe9 \x80\xff ~"), "\xe9t\xe9 \x80\xff ~"},
      {EscapeForLog("a\rb"), "a\\x0Db"},
      {EscapeForLog("a\nb"), "a\\x0Ab"},
      {EscapeForLog("\r\nDisconnected\r\n"), "\\x0D\\x0ADisconnected\\x0D\\x0A"},
      {EscapeForLog("\x1b[2J"), "\\x1B[2J"},
      {EscapeForLog("\x01\x1f\x7f"), "\\x01\\x1F\\x7F"},
      {EscapeForLog("\t"), "\\x09"},
      // Undefined in code page 1252: shown as nothing, so "a\x81b" would look like "ab".
      {EscapeForLog("a\x81"
                    "b\x8D\x8F\x90\x9D"),
       "a\\x81b\\x8D\\x8F\\x90\\x9D"},
      {EscapeForLog("\x80\x82\x8E\x9C\x9E\xA0"), "\x80\x82\x8E\x9C\x9E\xA0"},
      {ChannelAddedLine(1, "x\r\nConnected", 2.0),
       "Channel Added: 1  x\\x0D\\x0AConnected  2.0\r\n"},
      {ChannelNameChangedLine(1, "\nOpened file: C:\\evil"),
       "Channel Name Changed: 1  \\x0AOpened file: C:\\evil\r\n"},
      {OpenedFileLine("C:\\d\\,1-a\x7f-1.0-.txt"), "Opened file: C:\\d\\,1-a\\x7F-1.0-.txt\r\n"},
      {ErrorOpeningFileLine("C:\\d\\,1-a\rb-1.0-.txt"),
       "Error opening file: C:\\d\\,1-a\\x0Db-1.0-.txt\r\n"},
      {ErrorWritingFileLine("C:\\d\\,1-\x1b-1.0-.txt"),
       "Error writing file: C:\\d\\,1-\\x1B-1.0-.txt\r\n"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(c.actual, c.expected);
  // Every byte but the control characters passes unchanged.
  for (int c = 1; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    const bool escaped =
        c < 32 || c == 127 || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
    EXPECT_EQ(EscapeForLog(one).size(), escaped ? 4u : 1u) << c;
    EXPECT_EQ(LogExtentOf(ChannelAddedLine(1, one, 1.0)).lines, 1u) << c;
  }
}

TEST(LogText, LongNamesAndNumbersAreKeptWhole) {
  std::string name;
  for (int i = 0; i < 1000; ++i) name += "name" + std::to_string(i % 10);  // 5000 characters
  EXPECT_EQ(ChannelAddedLine(1, name, 1.0), "Channel Added: 1  " + name + "  1.0\r\n");
  EXPECT_EQ(ChannelNameChangedLine(1, name), "Channel Name Changed: 1  " + name + "\r\n");

  // The longest rate line: the lowest id and the most negative rate, all 309 integer digits.
  const std::string rateLine = ChannelSampleRateChangedLine(
      std::numeric_limits<std::int32_t>::min(), -std::numeric_limits<double>::max());
  EXPECT_EQ(rateLine.size(), 356u);
  EXPECT_EQ(rateLine.substr(0, 48), "Channel Sample Rate Changed: -2147483648  -17976");
  EXPECT_EQ(rateLine.substr(rateLine.size() - 7), "368.0\r\n");
}

// A log of count lines "line N\r\n".
std::string Lines(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text;
}

struct TrimCase {
  const char* what;
  std::string text;
  std::string incoming;
  LogLimits limits;
  std::size_t expectedCut;
};

TEST(LogText, TrimRemovesTheOldestWholeLines) {
  const std::string five = "0123\r\n1234\r\n2345\r\n3456\r\n4567\r\n";  // 30 characters
  const std::string longLine = std::string(40, 'L') + "\r\n";
  const TrimCase cases[] = {
      {"room left", five, "abcd\r\n", {36, 100, 100}, 0},
      {"exactly at the caps", five, "abcd\r\n", {36, 6, 75}, 0},
      {"one character over: one line goes", five, "abcd\r\n", {35, 100, 100}, 6},
      {"trim down to the kept share", five, "abcd\r\n", {30, 100, 50}, 24},
      {"line cap alone", five, "abcd\r\n", {1000, 5, 100}, 6},
      {"line cap, kept share", Lines(0, 100), "new\r\n", {100000, 100, 75}, 8 * 10 + 9 * 16},
      {"a long first line goes whole", longLine + five, "abcd\r\n", {60, 100, 100}, 42},
      {"new line alone passes the cap", five, std::string(50, 'N') + "\r\n", {40, 100, 100}, 30},
      {"new line of many lines", five, "a\r\nb\r\nc\r\n", {1000, 4, 100}, 24},
      {"new line of more lines than the cap", five, "a\r\nb\r\nc\r\n", {1000, 2, 100}, 30},
      {"empty log, oversized line", "", std::string(50, 'N') + "\r\n", {40, 100, 100}, 0},
      {"last line without its end", "ab\r\ncd", "ef\r\n", {8, 100, 100}, 4},
      {"name spanning lines counts each", "a\r\nb\r\nc\r\n", "n: x\r\ny\r\n", {1000, 4, 100}, 3},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t cut = LogTrimLength(c.text, c.incoming, c.limits);
    EXPECT_EQ(cut, c.expectedCut);
    ASSERT_LE(cut, c.text.size());
    // Never mid-line: nothing, the whole text, or just after a line feed.
    EXPECT_TRUE(cut == 0 || cut == c.text.size() || c.text[cut - 1] == '\n');
    const LogExtent incoming = LogExtentOf(c.incoming);
    if (incoming.chars <= c.limits.maxChars && incoming.lines <= c.limits.maxLines) {
      const LogExtent after = LogExtentOf(c.text.substr(cut) + c.incoming);
      EXPECT_LE(after.chars, c.limits.maxChars);
      EXPECT_LE(after.lines, c.limits.maxLines);
    }
  }
}

// The dialog's way of using it: append forever, trim when due; the log stays bounded, every
// trim leaves whole lines, and the newest line is always the last.
TEST(LogText, LongRunStaysBounded) {
  const LogLimits limits{4096, 100, 75};
  std::string log;
  int trims = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string line = ChannelRemovedLine(i);
    if (LogNeedsTrim(LogExtentOf(log), LogExtentOf(line), limits)) {
      const std::size_t cut = LogTrimLength(log, line, limits);
      ASSERT_GT(cut, 0u);
      log.erase(0, cut);
      ++trims;
    }
    log += line;
    ASSERT_LE(log.size(), limits.maxChars);
    ASSERT_LE(LogExtentOf(log).lines, limits.maxLines);
  }
  EXPECT_EQ(log.substr(0, 17), "Channel Removed: ");
  EXPECT_EQ(log.substr(log.size() - 23), "Channel Removed: 4999\r\n");
  // Trimmed to three quarters, so a trim is due only every 25 lines or so.
  EXPECT_LT(trims, 5000 / 20);
}

}  // namespace
}  // namespace dumper

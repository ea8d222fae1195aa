// The session record's pure logic: JSON strings of hostile texts, times, the time-point rule,
// the counts of the lines, and writes that never cut a line.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dialog/logic/JsonText.h"
#include "dialog/logic/SessionLines.h"
#include "dialog/logic/TimePoints.h"

using namespace dumper;

namespace {

std::string Json(std::string_view text) {
  std::string line;
  AppendJsonString(line, text);
  return line;
}

// The record's lines, split at their line feeds.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kT0 = 1798185600000000000;  // 2026-12-25T08:00:00Z

}  // namespace

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsEveryCharacter) {
  struct Case {
    const char* what;
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", "EEG 1", R"("EEG 1")"},
      {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"line breaks and tab", "a\r\nb\tc", R"("a\u000d\u000ab\u0009c")"},
      {"escape and delete", "\x1b[2J\x7f", R"("\u001b[2J\u007f")"},
      {"a NUL inside", std::string("a\0b", 3), R"("a\u0000b")"},
      {"valid UTF-8 of 2, 3 and 4 bytes", "\xC2\xB5V \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"\xC2\xB5V \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"ANSI byte that is no UTF-8", "\xB5V", "\"\xEF\xBF\xBDV\""},
      {"cut sequence at the end", "ab\xE2\x82", "\"ab\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(c.text), c.json) << c.what;
  // A long text is kept whole.
  const std::string longText(100000, 'x');
  EXPECT_EQ(Json(longText), "\"" + longText + "\"");
}

TEST(JsonLine, ComposesOneObjectPerLine) {
  const std::string line = JsonLine("channel", 42)
                               .Int("id", -3)
                               .Text("name", "a\"b")
                               .Number("rate", 256.0)
                               .Number("bad", 1.0 / 0.0)
                               .Number("fine", 0.1)
                               .OptText("file", std::optional<std::string>())
                               .Unsigned("big", 18446744073709551615u)
                               .Raw("counts", "{}")
                               .End();
  EXPECT_EQ(line, R"({"rec":"channel","receive_ns":42,"id":-3,"name":"a\"b","rate":256,"bad":null,)"
                  R"("fine":0.1,"file":null,"big":18446744073709551615,"counts":{}})"
                  "\n");
}

TEST(UtcTime, FormatsToTheMillisecond) {
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {kT0 + 11 * 60 * 1000 * kMs + 56123 * kMs + 999999, "2026-12-25T08:11:56.123Z"},
      {951782400000000000, "2000-02-29T00:00:00.000Z"},  // a leap day of a century
      {-1, "1969-12-31T23:59:59.999Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUtcMillis(c.ns), c.text) << c.ns;
  EXPECT_EQ(FormatHresult(static_cast<std::int32_t>(0x80072746u)), "0x80072746");
  EXPECT_EQ(FormatHresult(0), "0x00000000");
}

// A steady stream of 10 blocks a second at 1 kHz: a point for the first block only, then for
// what departs.
TEST(TimePoints, AFirstPointThenOnlyDepartures) {
  constexpr double kRate = 1000.0;
  constexpr std::uint32_t kBlock = 100;
  struct Step {
    const char* what;
    std::int64_t serverShiftNs;  // the block's time against the steady schedule
    std::int64_t serverIndexShift;
    PointWhy why;
  };
  // Each block arrives 100 ms after the previous one by the dumper's clock.
  const std::vector<Step> steps = {
      {"first", 0, 0, PointWhy::kFirst},
      {"steady", 0, 0, PointWhy::kNone},
      {"jitter below the tolerance (1 ms at 1 kHz)", 900000, 0, PointWhy::kNone},
      {"steady again", 0, 0, PointWhy::kNone},
      {"late by 1.5 ms, but within a second of the last point", 1500000, 0, PointWhy::kNone},
      {"still late, still within the second", 1500000, 0, PointWhy::kNone},
      {"still late", 1500000, 0, PointWhy::kNone},
      {"still late", 1500000, 0, PointWhy::kNone},
      {"still late", 1500000, 0, PointWhy::kNone},
      {"still late", 1500000, 0, PointWhy::kNone},
      {"a second after the first point: the lasting departure makes its point", 1500000, 0,
       PointWhy::kGap},
      {"steady after the new point", 1500000, 0, PointWhy::kNone},
      {"the server skipped 5 samples: a point at once", 1500000 + 5 * kMs, 5, PointWhy::kGap},
      {"steady", 1500000 + 5 * kMs, 5, PointWhy::kNone},
  };
  TimePointRule rule(kRate);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const std::uint64_t sample = i * kBlock;
    const BlockTime time{sample + static_cast<std::uint64_t>(s.serverIndexShift),
                         kT0 + static_cast<std::int64_t>(sample) * kMs + s.serverShiftNs};
    EXPECT_EQ(rule.Decide(sample, time, kBlock, kT0 + static_cast<std::int64_t>(i) * 100 * kMs),
              s.why)
        << i << ": " << s.what;
  }
}

TEST(TimePoints, PlayStatesAndRateChangesMakeAPoint) {
  TimePointRule rule(100.0);
  std::int64_t now = kT0;
  const auto block = [&](std::uint64_t sample, std::int64_t serverNs) {
    now += 2000 * kMs;  // far apart: the spacing of gap points plays no part
    return rule.Decide(sample, BlockTime{sample, serverNs}, 10, now);
  };
  EXPECT_EQ(block(0, kT0), PointWhy::kFirst);
  EXPECT_EQ(block(10, kT0 + 100 * kMs), PointWhy::kNone);
  rule.NotePlayStateChange();  // paused
  rule.NotePlayStateChange();  // playing again
  EXPECT_EQ(block(20, kT0 + 5000 * kMs), PointWhy::kResume);
  EXPECT_EQ(block(30, kT0 + 5100 * kMs), PointWhy::kNone);
  // Half a sample at 100 Hz (5 ms) is the tolerance: 4 ms passes, 6 ms departs.
  EXPECT_EQ(block(40, kT0 + 5200 * kMs + 4 * kMs), PointWhy::kNone);
  EXPECT_EQ(block(50, kT0 + 5300 * kMs + 6 * kMs), PointWhy::kGap);
  rule.NoteRateChange(200.0);
  rule.NotePlayStateChange();  // the rate's point is not lost to a resume
  EXPECT_EQ(block(60, kT0 + 5400 * kMs + 6 * kMs), PointWhy::kRate);
  // At the new rate, 10 samples take 50 ms.
  EXPECT_EQ(block(70, kT0 + 5450 * kMs + 6 * kMs), PointWhy::kNone);
  EXPECT_EQ(block(80, kT0 + 5550 * kMs + 6 * kMs), PointWhy::kGap);
}

TEST(TimePoints, WithoutServerTimesOnlyTheFirstBlockAndTheStatesMakePoints) {
  TimePointRule rule(256.0);
  EXPECT_EQ(rule.Decide(0, std::nullopt, 26, kT0), PointWhy::kFirst);
  EXPECT_EQ(rule.Decide(26, std::nullopt, 26, kT0 + 5000 * kMs), PointWhy::kNone);
  rule.NotePlayStateChange();
  EXPECT_EQ(rule.Decide(52, std::nullopt, 26, kT0 + 9000 * kMs), PointWhy::kResume);
}

TEST(SessionLines, CountsFollowEachFileAndAWriteErrorKeepsWhatIsOnDisk) {
  SessionLines lines;
  ConnectionFacts facts;
  facts.server = "S";
  facts.stamp = "20261225_080000";
  lines.Connection(facts, 1);
  EXPECT_TRUE(lines.TakeUrgent());
  lines.Channel(0, "A", 100.0,
                ChannelFile{std::string(",0-A-100.0-20261225_080000.txt"), "", 800, true}, 2);
  lines.Channel(100, "Aux", 100.0, ChannelFile{std::nullopt, "id outside 0 to 99", 0, true}, 3);
  lines.Channel(2, "B", 100.0,
                ChannelFile{std::string(",2-B-100.0-20261225_080000.txt"), "", 0, true}, 4);
  EXPECT_FALSE(lines.TakeUrgent());
  // Channel 0: blocks of 10 samples (80 bytes) after the 800 bytes the file held; the first two
  // reach the system, the next two stay buffered.
  lines.Block(0, 10, true, 880, 880, 5);
  lines.Block(0, 10, true, 960, 960, 6);
  lines.Block(0, 10, true, 1040, 960, 7);
  lines.Block(0, 10, true, 1120, 960, 8);
  lines.Block(100, 7, false, 0, 0, 9);  // no file: counted as received
  lines.Block(2, 5, true, 40, 0, 10);
  lines.Form(false, 11);
  // The flush of channel 0 failed, the file was cut back to its whole 960 bytes.
  lines.WriteFailed(0, ",0-A-100.0-20261225_080000.txt", "Error writing file: X", 960, 12);
  lines.Block(0, 10, false, 0, 0, 13);  // after the failure the file takes nothing
  lines.Block(2, 5, false, 0, 0, 14);   // closed by Disconnect: taken no more
  lines.End(EndFacts{EndReason::kLost, std::nullopt, std::nullopt,
                     static_cast<std::int32_t>(0x80072746u)},
            15);
  const std::vector<std::string> got = Lines(lines.Pending());
  const std::vector<std::string> want = {
      R"({"rec":"connection","receive_ns":1,"server":"S","address":null,"protocol":null,)"
      R"("utc":"1970-01-01T00:00:00.000Z","local_offset_min":0,"stamp":"20261225_080000",)"
      R"("dumper":null,"form":"text"})",
      R"({"rec":"channel","receive_ns":2,"id":0,"name":"A","rate":100,)"
      R"("file":",0-A-100.0-20261225_080000.txt","file_offset":800,"form":"binary"})",
      R"({"rec":"channel","receive_ns":3,"id":100,"name":"Aux","rate":100,"file":null,)"
      R"("file_error":"id outside 0 to 99","form":"binary"})",
      R"({"rec":"channel","receive_ns":4,"id":2,"name":"B","rate":100,)"
      R"("file":",2-B-100.0-20261225_080000.txt","file_offset":0,"form":"binary"})",
      R"({"rec":"time","receive_ns":5,"id":0,"sample":0,"server_index":null,"server_ns":null,)"
      R"("why":"first"})",
      R"({"rec":"time","receive_ns":9,"id":100,"sample":0,"server_index":null,"server_ns":null,)"
      R"("why":"first"})",
      R"({"rec":"time","receive_ns":10,"id":2,"sample":0,"server_index":null,"server_ns":null,)"
      R"("why":"first"})",
      R"({"rec":"form","receive_ns":11,"form":"text","counts":{"0":40,"2":5}})",
      R"({"rec":"write_error","receive_ns":12,"id":0,"file":",0-A-100.0-20261225_080000.txt",)"
      R"("error":"Error writing file: X","count":20})",
      R"({"rec":"end","receive_ns":15,"reason":"lost","server_reason":null,)"
      R"("server_reason_code":null,"result":"0x80072746","counts":{"0":20,"2":5}})",
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(lines.TakeUrgent());
}

TEST(SessionLines, BlockTimesMakeTheTimeLines) {
  SessionLines lines;
  lines.Connection(ConnectionFacts{}, 0);
  lines.Channel(-1, "Neg", 10.0, ChannelFile{std::nullopt, "id outside 0 to 99", 0, false}, 0);
  lines.NextBlockTime(-1, BlockTime{7, kT0}, 5);
  lines.Block(-1, 5, false, 0, 0, kT0 + 3 * kMs);
  // A time for a block of another length is not this block's.
  lines.NextBlockTime(-1, BlockTime{12, kT0 + 900 * kMs}, 4);
  lines.Block(-1, 5, false, 0, 0, kT0 + 2000 * kMs);
  lines.Play(PlayState::kPaused, kT0 + 2001 * kMs);
  lines.NextBlockTime(-1, BlockTime{17, kT0 + 9000 * kMs}, 5);
  lines.Block(-1, 5, false, 0, 0, kT0 + 9001 * kMs);
  lines.Event(kT0 + 10, std::nullopt, std::nullopt, "Eyes \"closed\"", kT0 + 11);
  lines.Event(kT0 + 20, 500, -1, "x", kT0 + 21);
  const std::vector<std::string> got = Lines(lines.Pending());
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[2], R"({"rec":"time","receive_ns":1798185600003000000,"id":-1,"sample":0,)"
                    R"("server_index":7,"server_ns":1798185600000000000,"why":"first"})");
  EXPECT_EQ(got[3], R"({"rec":"play","receive_ns":1798185602001000000,"state":"paused",)"
                    R"("counts":{}})");
  EXPECT_EQ(got[4], R"({"rec":"time","receive_ns":1798185609001000000,"id":-1,"sample":10,)"
                    R"("server_index":17,"server_ns":1798185609000000000,"why":"resume"})");
  EXPECT_EQ(got[5], R"({"rec":"event","receive_ns":1798185600000000011,)"
                    R"("server_ns":1798185600000000010,"duration_ns":null,"id":null,)"
                    R"("text":"Eyes \"closed\""})");
  EXPECT_EQ(got[6], R"({"rec":"event","receive_ns":1798185600000000021,)"
                    R"("server_ns":1798185600000000020,"duration_ns":500,"id":-1,"text":"x"})");
}

TEST(WholeLines, AWriteStaysWithinOnePageOfTheFileUnlessOneLineCrossesIt) {
  const std::string two = std::string(9, 'a') + "\n" + std::string(9, 'b') + "\n";  // 10 + 10
  const struct {
    const char* what;
    std::string text;
    std::uint64_t offset;
    std::size_t taken;
  } cases[] = {
      {"both lines fit the page", two, 0, 20},
      {"the second line would cross", two, 4096 - 15, 10},
      {"the first line ends exactly at the boundary", two, 4096 - 10, 10},
      {"the first line crosses: it goes alone", two, 4096 - 5, 10},
      {"a new page", two, 4096, 20},
      {"nothing", "", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(WholeLinesFor(c.text, c.offset), c.taken) << c.what;
}

// Commands of scenario files and the console, and whole scenarios.

#include <gtest/gtest.h>

#include "server/Command.h"
#include "server/Scenario.h"

using server::Command;
using server::ParseCommand;
using server::ParseResult;
using K = Command::Kind;

// Each row lists all six fields, including those its command doesn't use, so a parser that leaves
// a stray value behind fails too: play must give id 0, an empty name, rate 0, Sine and count 0.
TEST(Command, ValidLinesGiveTheirCommand) {
  struct Good {
    const char* line;
    K kind;
    int32_t id;
    const char* name;
    double rate;
    protocol::Waveform waveform;
    // One field serves several commands: the 12 of burst, the 1500 of sleep and the 2 of
    // wait-clients all arrive here.
    uint32_t count;
  } cases[] = {
      {"play", K::Play, 0, "", 0, protocol::Waveform::Sine, 0},
      {"  pause\r", K::Pause, 0, "", 0, protocol::Waveform::Sine, 0},
      {"add -5 EEG 1000", K::Add, -5, "EEG", 1000, protocol::Waveform::Sine, 0},
      {"add 3 \"two words\" 0.5 noise", K::Add, 3, "two words", 0.5, protocol::Waveform::Noise, 0},
      {"add 3 \"q\\\"uote\\\\\" 1e5 mixed", K::Add, 3, "q\"uote\\", 1e5, protocol::Waveform::Mixed,
       0},
      {"add 3 \"\" 10", K::Add, 3, "", 10, protocol::Waveform::Sine, 0},
      {"rename 2147483647 X", K::Rename, 2147483647, "X", 0, protocol::Waveform::Sine, 0},
      {"rate 1 250.25", K::Rate, 1, "", 250.25, protocol::Waveform::Sine, 0},
      {"remove -2147483648", K::Remove, INT32_MIN, "", 0, protocol::Waveform::Sine, 0},
      {"burst 12", K::Burst, 0, "", 0, protocol::Waveform::Sine, 12},
      {"sleep 1500", K::Sleep, 0, "", 0, protocol::Waveform::Sine, 1500},
      {"wait-clients 2", K::WaitClients, 0, "", 0, protocol::Waveform::Sine, 2},
      {"drop", K::Drop, 0, "", 0, protocol::Waveform::Sine, 0},
      {"quit", K::Quit, 0, "", 0, protocol::Waveform::Sine, 0},
  };
  for (const Good& g : cases) {
    Command c;
    std::string error;
    // The fields mean nothing unless the line was parsed, so a failure here ends the test and
    // later rows are not run.
    ASSERT_EQ(ParseCommand(g.line, c, error), ParseResult::Command) << g.line << ": " << error;
    EXPECT_EQ(c.kind, g.kind) << g.line;
    EXPECT_EQ(c.channelId, g.id) << g.line;
    EXPECT_EQ(c.name, g.name) << g.line;
    EXPECT_EQ(c.sampleRate, g.rate) << g.line;
    EXPECT_EQ(c.waveform, g.waveform) << g.line;
    EXPECT_EQ(c.count, g.count) << g.line;
  }
}

TEST(Command, BadLinesAreErrorsAndCommentsAreBlank) {
  // The third line would be a valid add without its #, and the fourth shows that white space may
  // come before the #.
  for (const char* line : {"", "   ", "# add 1 a 1", "\t#comment"}) {
    Command c;
    std::string error;
    EXPECT_EQ(ParseCommand(line, c, error), ParseResult::Blank) << line;
  }
  // Nothing but the 256-byte name is wrong with this line, so its length alone must cause the
  // error.
  const std::string tooLong = "rename 1 " + std::string(256, 'x');
  // Two numbers lie just outside their type: 2147483648 is one above the largest int32_t id, and
  // 4294967296 one above the largest uint32_t count.
  const std::vector<std::string> badLines = {
      "jump", "play now", "add 1 a", "add 1 a 0", "add 1 a -3", "add 1 a nan", "add 1 a inf",
      "add x a 1", "add 2147483648 a 1", "add 1 a 1 square", "add 1 \"open 1", "rate 1",
      "rate 1 10Hz", "burst -1", "burst 4294967296", "sleep", "remove", tooLong,
      // An event's text: one word or quoted, UTF-8, no control character, at most 1024 bytes.
      "event", "event Eyes closed now", "event x \"two words\"", "event \"a\tb\"",
      "event \"\xe4\xf6\xfc\"", "event " + std::string(1025, 'e')};
  for (const std::string& line : badLines) {
    Command c;
    std::string error;
    EXPECT_EQ(ParseCommand(line, c, error), ParseResult::Error) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST(Scenario, ParsesStepsInOrderAndNamesTheBadLine) {
  std::vector<Command> steps;
  std::string error;
  // Five lines give three steps: the comment and the empty line add none, the \r before a line end
  // is dropped, and quit counts without a final line end.
  ASSERT_TRUE(server::ParseScenario("# demo\nplay\n\nsleep 10\r\nquit", steps, error)) << error;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].kind, K::Play);
  EXPECT_EQ(steps[1].count, 10u);
  EXPECT_EQ(steps[2].kind, K::Quit);

  EXPECT_FALSE(server::ParseScenario("play\n# fine\nrate 1\n", steps, error));
  EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << error;
  EXPECT_FALSE(server::ParseScenario("help\n", steps, error));
}

TEST(Command, AnEventIsAboutTheSessionOrWithAnIdAboutAChannel) {
  struct Event {
    const char* line;
    // An id of 0 cannot tell channel 0 from no channel, hence the separate flag. In "event 12 3"
    // the first number is the id and the second the text.
    bool hasChannel;
    int32_t id;
    std::string text;
  } cases[] = {
      {"event Go", false, 0, "Go"},
      {"event \"Eyes closed\"", false, 0, "Eyes closed"},
      {"event -4 \"Electrode \\\"F3\\\" loose\"", true, -4, "Electrode \"F3\" loose"},
      {"event 12 3", true, 12, "3"},
      {"event \"\xc3\xa9t\xc3\xa9\"", false, 0, "\xc3\xa9t\xc3\xa9"},
      {"event \"\"", false, 0, ""},
  };
  for (const Event& e : cases) {
    Command c;
    std::string error;
    ASSERT_EQ(ParseCommand(e.line, c, error), ParseResult::Command) << e.line << ": " << error;
    EXPECT_EQ(c.kind, K::Event) << e.line;
    EXPECT_EQ(c.hasChannel, e.hasChannel) << e.line;
    EXPECT_EQ(c.channelId, e.id) << e.line;
    // An event has no field of its own for its text; it travels in name.
    EXPECT_EQ(c.name, e.text) << e.line;
  }
  Command c;
  std::string error;
  // Together with the 1025-byte line among the bad ones, this pins the limit: 1024 bytes is the
  // longest text accepted.
  EXPECT_EQ(ParseCommand("event " + std::string(1024, 'e'), c, error), ParseResult::Command);
}

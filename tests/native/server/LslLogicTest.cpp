// The LSL source's logic without liblsl: which streams are served and how, their ids, names and
// texts, and the blocks and gaps made of their chunks.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/lsl/LslBlockAssembler.h"
#include "server/lsl/LslIdTable.h"
#include "server/lsl/LslStreamDescription.h"

using namespace server::lsl;

namespace {

StreamDescription Stream(LslFormat format, int32_t channels, double rate) {
  StreamDescription d;
  d.name = "S";
  d.type = "EEG";
  d.channelCount = channels;
  d.format = format;
  d.nominalRate = rate;
  return d;
}

}  // namespace

TEST(LslClassify, NumericRegularStreamsAreChannelsStringsAndIrregularOnesEventsTheRestRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    LslFormat format;
    int32_t channels;
    double rate;
    StreamUse use;
    const char* reason;  // a part of it
  } cases[] = {
      {LslFormat::Double64, 8, 500, StreamUse::Channels, ""},
      {LslFormat::Float32, 1, 0.5, StreamUse::Channels, ""},
      {LslFormat::Int32, 3, 100, StreamUse::Channels, ""},
      {LslFormat::Int16, 1000, 100, StreamUse::Channels, ""},
      {LslFormat::Int8, 1, 100, StreamUse::Channels, ""},
      {LslFormat::String, 1, 0, StreamUse::Events, ""},
      {LslFormat::String, 2, 10, StreamUse::Events, ""},
      {LslFormat::Double64, 2, 0, StreamUse::Events, ""},
      {LslFormat::Int64, 1, 100, StreamUse::Refused, "64-bit integer"},
      {LslFormat::Double64, 1001, 100, StreamUse::Refused, "1001 channels"},
      {LslFormat::String, 1001, 0, StreamUse::Refused, "1001 channels"},
      {LslFormat::Double64, 0, 100, StreamUse::Refused, "no channels"},
      {LslFormat::Undefined, 1, 100, StreamUse::Refused, "format 0"},
      {static_cast<LslFormat>(9), 1, 100, StreamUse::Refused, "format 9"},
      {LslFormat::Double64, 1, -1, StreamUse::Refused, "rate"},
      {LslFormat::Double64, 1, nan, StreamUse::Refused, "rate"},
  };
  for (const auto& c : cases) {
    const Classification got = Classify(Stream(c.format, c.channels, c.rate));
    EXPECT_EQ(got.use, c.use) << int(c.format) << " " << c.channels << " " << c.rate;
    EXPECT_NE(got.reason.find(c.reason), std::string::npos) << got.reason;
  }
}

TEST(LslKeys, ARecoveredStreamIsTheSameStreamAndWithoutSourceIdTheIdsFollowNameAndHost) {
  StreamDescription a = Stream(LslFormat::Double64, 4, 250);
  a.sourceId = "amp-1";
  a.uid = "uid-1";
  a.hostname = "lab1";
  StreamDescription restarted = a;
  restarted.uid = "uid-2";
  EXPECT_EQ(KeysOf(a).identity, KeysOf(restarted).identity);
  EXPECT_EQ(KeysOf(a).ids, KeysOf(restarted).ids);
  StreamDescription otherShape = a;
  otherShape.channelCount = 5;
  EXPECT_NE(KeysOf(a).identity, KeysOf(otherShape).identity);

  StreamDescription anonymous = a, anonymousAgain = a;
  anonymous.sourceId = anonymousAgain.sourceId = "";
  anonymousAgain.uid = "uid-3";
  EXPECT_NE(KeysOf(anonymous).identity, KeysOf(anonymousAgain).identity);
  EXPECT_EQ(KeysOf(anonymous).ids, KeysOf(anonymousAgain).ids);
  anonymousAgain.hostname = "lab2";
  EXPECT_NE(KeysOf(anonymous).ids, KeysOf(anonymousAgain).ids);
}

TEST(LslNames, LabelsWhereGivenElseStreamNameAndNumberCutAtACharacter) {
  StreamDescription d = Stream(LslFormat::Float32, 3, 100);
  d.name = "Glove";
  EXPECT_EQ(ChannelNames(d), (std::vector<std::string>{"Glove 1", "Glove 2", "Glove 3"}));
  d.labels = {"Thumb", "", "Ring"};
  d.units = {"deg", "", "deg\x01"};
  EXPECT_EQ(ChannelNames(d), (std::vector<std::string>{"Thumb", "Glove 2", "Ring"}));
  EXPECT_EQ(ChannelUnits(d), (std::vector<std::string>{"deg", "", "deg "}));
  d.labels = {std::string(254, 'a') + "\xc3\xa9" + "b"};  // é across byte 255
  EXPECT_EQ(ChannelNames(d)[0], std::string(254, 'a'));
}

TEST(LslText, MarkerTextsAreJoinedCleanedAndCutAtACharacter) {
  const struct {
    std::vector<std::string> values;
    size_t max;
    std::string want;
  } cases[] = {
      {{"stimulus 1"}, 1024, "stimulus 1"},
      {{"a", "b", "c"}, 1024, "a, b, c"},
      {{"line\r\nnext\ttab\x7f"}, 1024, "line  next tab "},
      {{"bad \xff byte \xc3"}, 1024, "bad ? byte ?"},
      {{"overlong \xc0\xaf, surrogate \xed\xa0\x80"}, 1024, "overlong ??, surrogate ???"},
      {{"caf\xc3\xa9"}, 4, "caf"},
      {{"\xe2\x82\xac\xe2\x82\xac"}, 5, "\xe2\x82\xac"},
      {{std::string(2000, 'x')}, 1024, std::string(1024, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkerText(c.values, c.max), c.want);
}

TEST(LslIds, RunsAreStableLowestFirstAndStayWithinTheFileIdsWhileTheyCan) {
  LslIdTable t;
  EXPECT_EQ(t.Assign("eeg", 8), 0);
  EXPECT_EQ(t.Assign("acc", 3), 8);
  EXPECT_EQ(t.Assign("mark", 1), 11);
  // Gone and back: the same ids; meanwhile a newcomer does not take them.
  t.Release(0);
  EXPECT_EQ(t.Assign("glove", 5), 12);
  EXPECT_EQ(t.Assign("eeg", 8), 0);
  // Back with another channel count: a new run, and the old one is free again.
  t.Release(8);
  EXPECT_EQ(t.Assign("acc", 4), 17);
  // Two streams of one key at once get runs of their own, and each gets its own back.
  EXPECT_EQ(t.Assign("twin", 2), 8);
  EXPECT_EQ(t.Assign("twin", 2), 21);
  t.Release(21);
  t.Release(8);
  EXPECT_EQ(t.Assign("twin", 2), 8);
  EXPECT_EQ(t.Assign("twin", 2), 21);
}

TEST(LslIds, WhenTheFileIdsAreTakenRunsOfGoneStreamsAreReusedThenIdsAbove99) {
  LslIdTable t;
  EXPECT_EQ(t.Assign("a", 60), 0);
  EXPECT_EQ(t.Assign("b", 30), 60);
  t.Release(60);
  // 90 to 99 is free: the newcomer fits there.
  EXPECT_EQ(t.Assign("c", 10), 90);
  // Nothing free below 100 but b's kept run: taken, and b loses its claim.
  EXPECT_EQ(t.Assign("d", 20), 60);
  EXPECT_EQ(t.Assign("e", 5), 80);
  // No room below 100 even counting gone streams: above every run.
  EXPECT_EQ(t.Assign("f", 20), 100);
  t.Release(60);
  EXPECT_EQ(t.Assign("b", 30), 120);
}

namespace {

struct Emitted {
  int32_t id;
  std::vector<double> samples;
  uint64_t index;
  double time;
};

struct AssemblerRun {
  std::vector<Emitted> blocks;
  std::vector<Gap> gaps;
  LslBlockAssembler::BlockSink blockSink() {
    return [this](int32_t id, const double* s, uint32_t n, uint64_t index, double t) {
      blocks.push_back({id, std::vector<double>(s, s + n), index, t});
    };
  }
  LslBlockAssembler::GapSink gapSink() {
    return [this](const Gap& g) { gaps.push_back(g); };
  }
};

// Two channels: value k of channel c is 10k + c; time of sample k is 100 + k / 100.
void Push(LslBlockAssembler& a, AssemblerRun& run, uint64_t from, uint64_t count,
          double timeShift = 0) {
  std::vector<double> values, times;
  for (uint64_t k = from; k < from + count; ++k) {
    values.push_back(10.0 * double(k));
    values.push_back(10.0 * double(k) + 1);
    times.push_back(100 + double(k) / 100 + timeShift);
  }
  a.Add(values.data(), times.data(), count, run.blockSink(), run.gapSink());
}

}  // namespace

TEST(LslBlocks, ChunksBecomeBlocksOfTheBlockLengthPerChannelWithIndexAndTimeOfTheirFirstSample) {
  LslBlockAssembler a(40, 2, 100, 4);
  AssemblerRun run;
  Push(a, run, 0, 3);  // less than a block: nothing yet
  EXPECT_TRUE(run.blocks.empty());
  Push(a, run, 3, 7);  // samples 3 to 9: blocks 0-3 and 4-7, 8 and 9 pending
  ASSERT_EQ(run.blocks.size(), 4u);
  EXPECT_EQ(run.blocks[0].id, 40);
  EXPECT_EQ(run.blocks[0].samples, (std::vector<double>{0, 10, 20, 30}));
  EXPECT_EQ(run.blocks[1].id, 41);
  EXPECT_EQ(run.blocks[1].samples, (std::vector<double>{1, 11, 21, 31}));
  EXPECT_EQ(run.blocks[2].samples, (std::vector<double>{40, 50, 60, 70}));
  EXPECT_EQ(run.blocks[2].index, 4u);
  EXPECT_DOUBLE_EQ(run.blocks[2].time, 100.04);
  EXPECT_EQ(a.pending(), 2u);
  a.Flush(run.blockSink());
  ASSERT_EQ(run.blocks.size(), 6u);
  EXPECT_EQ(run.blocks[5].samples, (std::vector<double>{81, 91}));
  EXPECT_EQ(run.blocks[5].index, 8u);
  EXPECT_EQ(a.produced(), 10u);
  EXPECT_TRUE(run.gaps.empty());
}

TEST(LslBlocks, AGapInTheTimestampsSendsWhatIsPendingAndIsReportedJitterIsNot) {
  LslBlockAssembler a(0, 2, 100, 4);
  AssemblerRun run;
  Push(a, run, 0, 6);
  Push(a, run, 6, 1, 0.2);  // 200 ms late: jitter within the tolerance
  EXPECT_TRUE(run.gaps.empty());
  // Samples 7 on come 2 s later still: samples 4-6 are sent first, then the gap, then the rest.
  Push(a, run, 7, 5, 2.2);
  ASSERT_EQ(run.gaps.size(), 1u);
  EXPECT_NEAR(run.gaps[0].from, 100.06 + 0.2 + 0.01, 1e-9);
  EXPECT_NEAR(run.gaps[0].to, 100.07 + 2.2, 1e-9);
  EXPECT_EQ(run.gaps[0].missing, 200u);
  ASSERT_EQ(run.blocks.size(), 6u);  // 0-3, 4-6 and, after the gap, 7-10 of each channel
  EXPECT_EQ(run.blocks[2].samples, (std::vector<double>{40, 50, 60}));
  EXPECT_EQ(run.blocks[4].samples, (std::vector<double>{70, 80, 90, 100}));
  EXPECT_EQ(run.blocks[4].index, 7u);
  EXPECT_NEAR(run.blocks[4].time, 100.07 + 2.2, 1e-9);
  a.Flush(run.blockSink());
  // Every sample once, in order: nothing made up for the gap.
  std::vector<double> channel0;
  for (const Emitted& e : run.blocks)
    if (e.id == 0) channel0.insert(channel0.end(), e.samples.begin(), e.samples.end());
  EXPECT_EQ(channel0.size(), 12u);
  for (size_t k = 0; k < channel0.size(); ++k) EXPECT_EQ(channel0[k], 10.0 * double(k));
}

TEST(LslBlocks, ASlowStreamsGapIsMoreThanOnePeriod) {
  LslBlockAssembler a(0, 1, 1, 1);  // 1 Hz: 1.2 s between samples is jitter, 2.5 s a gap
  AssemblerRun run;
  const double v[3] = {1, 2, 3};
  const double t[3] = {0, 1.2, 3.7};
  a.Add(v, t, 3, run.blockSink(), run.gapSink());
  ASSERT_EQ(run.gaps.size(), 1u);
  EXPECT_DOUBLE_EQ(run.gaps[0].from, 2.2);
  EXPECT_EQ(run.blocks.size(), 3u);
}

// The real-time schedule of the synthetic source: whole blocks when due, no gap or repeat across
// rate changes, bursts and rewinds.

#include <gtest/gtest.h>

#include <map>

#include "protocol/Protocol.h"
#include "server/SyntheticSource.h"

using server::ChannelConfig;
using server::SyntheticSource;

namespace {

// Records blocks and checks that every channel's samples continue where they left off.
struct Recorder {
  std::map<int32_t, std::vector<double>> samples;
  std::map<int32_t, std::vector<uint32_t>> sizes;
  std::map<int32_t, std::vector<uint64_t>> firstIndices;  // of each block in the stream
  std::map<int32_t, std::vector<double>> playSeconds;     // of each block's first sample
  SyntheticSource::BlockSink sink() {
    return [this](const server::SourceBlock& b) {
      samples[b.channelId].insert(samples[b.channelId].end(), b.samples, b.samples + b.count);
      sizes[b.channelId].push_back(b.count);
      firstIndices[b.channelId].push_back(b.firstIndex);
      playSeconds[b.channelId].push_back(b.playSeconds);
    };
  }
};

std::vector<double> Expected(uint64_t seed, int32_t id, double rate, uint64_t from, size_t n) {
  std::vector<double> v(n);
  protocol::FillSynthetic({seed, uint32_t(id), rate, protocol::Waveform::Sine}, from, v.data(), n);
  return v;
}

}  // namespace

TEST(SyntheticSource, EmitsWholeBlocksAsTheyFallDue) {
  SyntheticSource source(3, 100);
  source.Add({1, "a", 1000, protocol::Waveform::Sine}, 0);
  source.Add({2, "b", 250, protocol::Waveform::Sine}, 0);
  Recorder r;
  source.EmitDue(0.099, r.sink());
  EXPECT_TRUE(r.samples.empty());
  source.EmitDue(0.1, r.sink());
  source.EmitDue(0.35, r.sink());
  EXPECT_EQ(r.sizes[1], (std::vector<uint32_t>{100, 100, 100}));
  EXPECT_EQ(r.sizes[2], (std::vector<uint32_t>{25, 25, 25}));
  EXPECT_EQ(r.samples[1], Expected(3, 1, 1000, 0, 300));
  source.EmitDue(10.0, r.sink());  // a late tick catches up, block by block
  EXPECT_EQ(r.samples[2].size(), 2500u);
}

TEST(SyntheticSource, RateChangesBurstsAndLateChannelsContinueWithoutGaps) {
  SyntheticSource source(1, 100);
  source.Add({0, "a", 1000, protocol::Waveform::Sine}, 0);
  Recorder r;
  source.EmitDue(0.2, r.sink());       // 200 samples
  source.SetRate(0, 100, 0.2);         // 10 per block from here
  source.EmitDue(0.5, r.sink());       // 30 more
  source.EmitBurst(2, 0.5, r.sink());  // 20 at once
  source.EmitDue(0.55, r.sink());      // not yet due: the schedule restarted
  source.EmitDue(0.6, r.sink());       // 10
  source.Add({5, "late", 1000, protocol::Waveform::Sine}, 0.6);
  source.EmitDue(0.7, r.sink());
  EXPECT_EQ(r.sizes[0], (std::vector<uint32_t>{100, 100, 10, 10, 10, 10, 10, 10, 10}));
  ASSERT_EQ(r.samples[0].size(), 270u);
  EXPECT_EQ(std::vector<double>(r.samples[0].begin(), r.samples[0].begin() + 200),
            Expected(1, 0, 1000, 0, 200));
  EXPECT_EQ(std::vector<double>(r.samples[0].begin() + 200, r.samples[0].end()),
            Expected(1, 0, 100, 200, 70));
  EXPECT_EQ(r.samples[5], Expected(1, 5, 1000, 0, 100));  // a new channel starts at sample 0
}

TEST(SyntheticSource, RewindStartsEveryChannelAgainAtSampleZero) {
  SyntheticSource source(1, 50);
  source.Add({0, "a", 1000, protocol::Waveform::Sine}, 0);
  Recorder r;
  source.EmitDue(1.0, r.sink());
  source.Rewind();
  Recorder after;
  source.EmitDue(0.05, after.sink());
  EXPECT_EQ(after.samples[0], Expected(1, 0, 1000, 0, 50));
}

TEST(SyntheticSource, BlockSizeFollowsTheRateWithinTheFrameLimit) {
  SyntheticSource source(1, 100);
  EXPECT_EQ(source.BlockSize(1000), 100u);
  EXPECT_EQ(source.BlockSize(100000), 10000u);
  EXPECT_EQ(source.BlockSize(1), 1u);  // 0.1 samples: never an empty block
  EXPECT_EQ(source.BlockSize(1e9), protocol::kMaxSamplesPerBlock);
}

TEST(SyntheticSource, ChannelOperationsOnUnknownOrTakenIdsFail) {
  SyntheticSource source(1, 100);
  EXPECT_TRUE(source.Add({4, "a", 10, protocol::Waveform::Sine}, 0));
  EXPECT_FALSE(source.Add({4, "b", 10, protocol::Waveform::Sine}, 0));
  EXPECT_FALSE(source.Remove(5));
  EXPECT_FALSE(source.Rename(5, "x"));
  EXPECT_FALSE(source.SetRate(5, 1, 0));
  EXPECT_TRUE(source.Rename(4, "c"));
  EXPECT_EQ(source.Channels()[0].name, "c");
  EXPECT_TRUE(source.Remove(4));
  EXPECT_TRUE(source.Channels().empty());
}

TEST(SyntheticSource, BlocksCarryTheirStreamIndexAndTheirPlaceInTheSchedule) {
  SyntheticSource source(1, 100);
  source.Add({0, "a", 1000, protocol::Waveform::Sine}, 0);
  Recorder r;
  source.EmitDue(0.2, r.sink());        // samples 0 to 199, due at 0 and 0.1 s
  source.SetRate(0, 100, 0.2);          // 10 a block, due every 0.1 s from 0.2 s
  source.EmitDue(0.4, r.sink());        // 200 to 219
  source.EmitBurst(2, 0.45, r.sink());  // 220 to 239, ending where the schedule goes on
  source.Rewind();                      // a stop: the samples start again, the stream does not
  source.EmitDue(0.1, r.sink());
  EXPECT_EQ(r.firstIndices[0], (std::vector<uint64_t>{0, 100, 200, 210, 220, 230, 240}));
  const std::vector<double> want = {0, 0.1, 0.2, 0.3, 0.25, 0.35, 0};
  ASSERT_EQ(r.playSeconds[0].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(r.playSeconds[0][i], want[i], 1e-12) << i;
  EXPECT_EQ(source.Channels()[0].unit, "V");
}

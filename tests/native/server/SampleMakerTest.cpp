// The samples made ahead on the maker's thread are the ones asked for: whatever is asked (the
// next block, a new rate, a jump back, another length), Fill gives FillSynthetic's samples, and
// a steady stream is made ahead.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "server/SampleMaker.h"

using protocol::SignalParams;
using protocol::Waveform;

namespace {

std::vector<double> Expected(const SignalParams& p, uint64_t first, uint32_t count) {
  std::vector<double> v(count);
  protocol::FillSynthetic(p, first, v.data(), count);
  return v;
}

// Asks the maker for a block once its thread has had time to make the one it expects next.
std::vector<double> FillSettled(server::SampleMaker& maker, const SignalParams& p, uint64_t first,
                                uint32_t count) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<double> out;
  maker.Fill(p, first, count, out);
  return out;
}

}  // namespace

TEST(SampleMaker, EveryBlockIsTheOneAskedForWhateverWasMadeAhead) {
  const SignalParams a{7, 1, 1000.0, Waveform::Mixed};
  SignalParams faster = a;
  faster.sampleRate = 2000.0;
  SignalParams noise = a;
  noise.waveform = Waveform::Noise;
  SignalParams otherSeed = a;
  otherSeed.seed = 8;
  struct Ask {
    const char* what;
    SignalParams params;
    uint64_t first;
    uint32_t count;
  };
  // Each ask follows the one before: the maker has made the block after the previous one.
  const Ask asks[] = {
      {"first block", a, 0, 100},
      {"next block", a, 100, 100},
      {"next block again", a, 200, 100},
      {"a new rate", faster, 300, 100},
      {"a new waveform", noise, 400, 100},
      {"a new seed", otherSeed, 500, 100},
      {"back to the start (a rewind)", a, 0, 100},
      {"a skipped block", a, 200, 100},
      {"a longer block", a, 300, 250},
      {"a shorter block", a, 550, 10},
  };
  server::SampleMaker maker;
  for (const Ask& ask : asks) {
    SCOPED_TRACE(ask.what);
    EXPECT_EQ(FillSettled(maker, ask.params, ask.first, ask.count),
              Expected(ask.params, ask.first, ask.count));
  }
}

// Ticks alternate between one block of each channel and kAhead (a tick that came late).
TEST(SampleMaker, ASteadyStreamIsMadeAheadForEveryChannelAndStaysExact) {
  server::SampleMaker maker;
  const uint32_t kChannels = 20, kBlock = 3000, kTicks = 10;
  uint64_t asked = 0, firstTick = 0;
  std::vector<uint64_t> next(kChannels, 0);
  for (uint32_t tick = 0; tick < kTicks; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t blocks = tick % 2 ? server::SampleMaker::kAhead : 1;
    for (uint32_t c = 0; c < kChannels; ++c) {
      const SignalParams p{3, c, 300000.0, Waveform::Sine};
      for (size_t b = 0; b < blocks; ++b, next[c] += kBlock, ++asked) {
        std::vector<double> out;
        maker.Fill(p, next[c], kBlock, out);
        ASSERT_EQ(out, Expected(p, next[c], kBlock)) << "tick " << tick << " channel " << c;
      }
    }
    if (tick == 0) firstTick = asked;
  }
  // Only the first tick's blocks are made in place (20 ms is ample for 20 x kAhead blocks of
  // 3,000 samples, about 1 ms); allow a few more on a loaded machine.
  EXPECT_GE(maker.madeAhead(), asked - firstTick - 10);
  EXPECT_EQ(maker.madeAhead() + maker.madeInPlace(), asked);
}

// The synthetic signal: pinned values (the Windows tests predict the server's samples with the
// same function), the shape of each waveform and its scale.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "protocol/SyntheticSignal.h"

using namespace protocol;

namespace {

uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

}  // namespace

TEST(SyntheticSignal, ValuesArePinnedBitForBit) {
  struct Pin {
    SignalParams params;
    uint64_t index;
    uint64_t bits;
  } pins[] = {
      {{1, 0, 1000, Waveform::Sine}, 0, 0xBEF4F6D760000000ull},
      {{1, 0, 1000, Waveform::Sine}, 250, 0xBEA1C8D400000000ull},
      {{1, 3, 512.5, Waveform::Sine}, 12345, 0xBF019B1728000000ull},
      {{42, 7, 100000, Waveform::Noise}, 99999999, 0x3EDFC4D240000000ull},
      {{1, 1, 1000, Waveform::Mixed}, 7, 0xBED27DD040000000ull},
      {{~0ull, 4294967295u, 0.5, Waveform::Sine}, 1ull << 40, 0xBEF4C4EA90000000ull},
  };
  for (const Pin& p : pins)
    EXPECT_EQ(Bits(SyntheticSample(p.params, p.index)), p.bits)
        << "channel " << p.params.channel << " index " << p.index;
}

TEST(SyntheticSignal, SineHasTheChannelsAmplitudeAndFrequency) {
  // Channel c: 20 + 5 (c % 5) microvolts at 1 + c % 8 Hz.
  // Channels whose frequency divides 8 kHz, so that a period is a whole number of samples.
  for (uint32_t channel : {0u, 3u, 4u, 7u}) {
    const double amplitude = (20 + 5 * (channel % 5)) * 1e-6;
    const uint64_t period = 8000 / (1 + channel % 8);
    const SignalParams p{5, channel, 8000, Waveform::Sine};
    for (uint64_t n = 0; n < 2 * period; n += 7) {
      const double s = SyntheticSample(p, n);
      const double quarterLater = SyntheticSample(p, n + period / 4);
      // sin^2 + cos^2: the shape is a sine within the polynomial's precision.
      EXPECT_NEAR(std::hypot(s, quarterLater), amplitude, amplitude * 1e-4) << n;
      EXPECT_EQ(Bits(s), Bits(SyntheticSample(p, n + period))) << n;
    }
  }
}

TEST(SyntheticSignal, SeedsShiftThePhaseAndNoiseDependsOnEverything) {
  const SignalParams a{1, 0, 1000, Waveform::Sine}, b{2, 0, 1000, Waveform::Sine};
  EXPECT_NE(SyntheticSample(a, 0), SyntheticSample(b, 0));

  const SignalParams n1{1, 0, 1000, Waveform::Noise}, n2{1, 1, 1000, Waveform::Noise};
  double sum = 0;
  int equalNeighbours = 0, equalAcrossChannels = 0;
  for (uint64_t i = 0; i < 20000; ++i) {
    const double v = SyntheticSample(n1, i);
    EXPECT_LE(std::fabs(v), 30e-6);
    sum += v;
    equalNeighbours += v == SyntheticSample(n1, i + 1);
    equalAcrossChannels += v == SyntheticSample(n2, i);
  }
  EXPECT_NEAR(sum / 20000, 0.0, 1e-6);
  EXPECT_LT(equalNeighbours, 3);
  EXPECT_LT(equalAcrossChannels, 3);
}

TEST(SyntheticSignal, EveryWaveformStaysBelowTheMetersFullScale) {
  for (Waveform w : {Waveform::Sine, Waveform::Noise, Waveform::Mixed}) {
    double peak = 0;
    for (uint32_t channel = 0; channel < 10; ++channel)
      for (uint64_t i = 0; i < 3000; ++i)
        peak = std::max(peak, std::fabs(SyntheticSample({3, channel, 1000, w}, i)));
    EXPECT_LT(peak, 0.00006) << WaveformName(w);
    EXPECT_GT(peak, 0.000015) << WaveformName(w);  // and visible on them
  }
}

TEST(SyntheticSignal, FillMatchesSampleByIndexAndNamesRoundTrip) {
  // The fill carries the phase from sample to sample; it must land on every whole turn, every
  // rate and every start exactly where the sample-by-index formula does.
  struct Case {
    SignalParams params;
    uint64_t first;
    size_t count;
  };
  const Case cases[] = {
      {{9, 3, 250, Waveform::Mixed}, 1000, 100},
      {{1, 0, 1000, Waveform::Sine}, 0, 5000},            // five whole turns at 1 Hz
      {{7, 7, 250.5, Waveform::Sine}, 249990, 3000},      // a rate in millihertz
      {{2, 5, 30000, Waveform::Mixed}, 29000000, 70000},  // across a turn, far in
      {{3, 99, 1000000, Waveform::Sine}, (uint64_t{1} << 40) + 17, 20000},
      {{4, 12, 0.001, Waveform::Sine}, 5, 50},           // the lowest rate: one millihertz
      {{5, 1, 3e11, Waveform::Mixed}, 123456789, 1000},  // above the clamp
      {{6, 4, 3.0, Waveform::Noise}, 0, 1000},
      {{8, 6, 7.0, Waveform::Sine}, 0, 1000},  // frequency and rate share a factor
  };
  for (const Case& c : cases) {
    std::vector<double> block(c.count);
    FillSynthetic(c.params, c.first, block.data(), block.size());
    for (size_t i = 0; i < block.size(); ++i)
      ASSERT_EQ(Bits(block[i]), Bits(SyntheticSample(c.params, c.first + i)))
          << "rate " << c.params.sampleRate << " channel " << c.params.channel << " index "
          << c.first + i;
  }

  for (Waveform w : {Waveform::Sine, Waveform::Noise, Waveform::Mixed}) {
    Waveform parsed;
    ASSERT_TRUE(ParseWaveform(WaveformName(w), parsed));
    EXPECT_EQ(parsed, w);
  }
  Waveform unused;
  EXPECT_FALSE(ParseWaveform("square", unused));
}

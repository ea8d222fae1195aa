#include "protocol/SyntheticSignal.h"

#include <cmath>

namespace protocol {
namespace {

// One output unit is 2^-40 V (about 0.9 pV); every value is an integer below 2^53 times that
// unit, so the conversion to double is exact on every floating-point unit.
constexpr double kUnit = 0x1p-40;
constexpr int64_t kUnitsPerMicrovolt = 1099512;  // 1e-6 / 2^-40, rounded

constexpr int kQ = 30;  // fixed-point fraction bits of the sine
constexpr int64_t kOne = int64_t{1} << kQ;

uint64_t SplitMix64(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t ChannelKey(const SignalParams& p) {
  return SplitMix64(p.seed + 0x9E3779B97F4A7C15ull * (uint64_t{p.channel} + 1));
}

// The rate in whole millihertz, kept where the phase arithmetic below cannot overflow.
uint64_t RateMillihertz(double rate) {
  if (!(rate >= 0.001)) return 1;
  if (rate > 1e11) return uint64_t{100000000000000};
  return uint64_t(rate * 1000.0 + 0.5);
}

// sin(pi/2 * u) for u = x / 2^30 in [0, 1], by its Taylor series to the 9th power, in Q30.
int64_t QuarterSine(int64_t x) {
  static const int64_t kCoefficients[] = {172272, -5026995, 85569306, -693598668, 1686629713};
  const int64_t x2 = (x * x) >> kQ;
  int64_t acc = 0;
  for (int64_t c : kCoefficients) acc = c + ((acc * x2) >> kQ);
  const int64_t s = (acc * x) >> kQ;
  return s < 0 ? 0 : (s > kOne ? kOne : s);
}

// sin(2 pi * phase / 2^32) in Q30.
int64_t Sine(uint32_t phase) {
  const uint32_t quadrant = phase >> 30;
  int64_t x = phase & (uint32_t(kOne) - 1);
  if (quadrant & 1) x = kOne - x;
  const int64_t s = QuarterSine(x);
  return quadrant & 2 ? -s : s;
}

// Phase of sample `index` in 2^-32 turns: index * frequency / rate turns, exactly, plus the
// channel's offset.
uint32_t Phase(const SignalParams& p, uint64_t index, uint64_t key) {
  const uint64_t rate = RateMillihertz(p.sampleRate);
  const uint64_t frequency = 1000 * (1 + p.channel % 8);
  const uint64_t turnsRemainder = ((index % rate) * (frequency % rate)) % rate;
  // floor(turnsRemainder * 2^32 / rate) in two 16-bit steps; rate < 2^47 keeps both in range.
  const uint64_t high = (turnsRemainder << 16) / rate;
  const uint64_t low = (((turnsRemainder << 16) % rate) << 16) / rate;
  return uint32_t((high << 16) + low) + uint32_t(key >> 32);
}

int64_t SineUnits(const SignalParams& p, uint64_t index, uint64_t key) {
  const int64_t amplitude = (20 + 5 * int64_t(p.channel % 5)) * kUnitsPerMicrovolt;
  return (Sine(Phase(p, index, key)) * amplitude) >> kQ;
}

int64_t NoiseUnits(uint64_t index, uint64_t key) {
  const int64_t r = int32_t(uint32_t(SplitMix64(key ^ (index * 0xD1B54A32D192ED03ull)) >> 32));
  return (r * (30 * kUnitsPerMicrovolt)) >> 31;
}

}  // namespace

double SyntheticSample(const SignalParams& params, uint64_t index) noexcept {
  const uint64_t key = ChannelKey(params);
  int64_t units = 0;
  switch (params.waveform) {
    case Waveform::Sine:
      units = SineUnits(params, index, key);
      break;
    case Waveform::Noise:
      units = NoiseUnits(index, key);
      break;
    case Waveform::Mixed:
      units = SineUnits(params, index, key) + NoiseUnits(index, key) / 4;
      break;
  }
  return double(units) * kUnit;
}

void FillSynthetic(const SignalParams& params, uint64_t firstIndex, double* out,
                   size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) out[i] = SyntheticSample(params, firstIndex + i);
}

const char* WaveformName(Waveform waveform) noexcept {
  switch (waveform) {
    case Waveform::Sine:
      return "sine";
    case Waveform::Noise:
      return "noise";
    case Waveform::Mixed:
      return "mixed";
  }
  return "sine";
}

bool ParseWaveform(std::string_view text, Waveform& out) noexcept {
  for (Waveform w : {Waveform::Sine, Waveform::Noise, Waveform::Mixed}) {
    if (text == WaveformName(w)) {
      out = w;
      return true;
    }
  }
  return false;
}

}  // namespace protocol

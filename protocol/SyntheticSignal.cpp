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

uint64_t FrequencyMillihertz(const SignalParams& p) { return 1000 * (1 + p.channel % 8); }

int64_t AmplitudeUnits(const SignalParams& p) {
  return (20 + 5 * int64_t(p.channel % 5)) * kUnitsPerMicrovolt;
}

// x * 2^32 = quotient * rate + remainder, for x < rate < 2^47, in two 16-bit steps that keep
// every intermediate below 2^63.
void SplitTurns(uint64_t x, uint64_t rate, uint64_t& quotient, uint64_t& remainder) {
  const uint64_t high = (x << 16) / rate;
  const uint64_t middle = (x << 16) % rate;
  const uint64_t low = (middle << 16) / rate;
  remainder = (middle << 16) % rate;
  quotient = (high << 16) + low;
}

// Phase of sample `index` in 2^-32 turns: index * frequency / rate turns, exactly, plus the
// channel's offset.
uint32_t Phase(const SignalParams& p, uint64_t index, uint64_t key) {
  const uint64_t rate = RateMillihertz(p.sampleRate);
  const uint64_t turnsRemainder = ((index % rate) * (FrequencyMillihertz(p) % rate)) % rate;
  uint64_t quotient = 0, remainder = 0;
  SplitTurns(turnsRemainder, rate, quotient, remainder);
  return uint32_t(quotient) + uint32_t(key >> 32);
}

// The same phases for consecutive indices without a division per sample. With the turns'
// remainder r = index * frequency mod rate and r * 2^32 = q * rate + m, the next index adds the
// frequency's own quotient and remainder to q and m, carrying m past the rate into q; a whole
// turn changes q by 2^32, which the 32-bit phase drops by itself.
class PhaseSteps {
 public:
  PhaseSteps(const SignalParams& p, uint64_t index, uint64_t key)
      : rate_(RateMillihertz(p.sampleRate)), offset_(uint32_t(key >> 32)) {
    const uint64_t step = FrequencyMillihertz(p) % rate_;
    uint64_t quotient = 0;
    SplitTurns(step, rate_, quotient, stepRemainder_);
    stepQuotient_ = uint32_t(quotient);
    SplitTurns(((index % rate_) * step) % rate_, rate_, quotient, remainder_);
    quotient_ = uint32_t(quotient);
  }
  uint32_t Phase() const { return quotient_ + offset_; }
  void Next() {
    quotient_ += stepQuotient_;
    remainder_ += stepRemainder_;
    if (remainder_ >= rate_) {
      remainder_ -= rate_;
      ++quotient_;
    }
  }

 private:
  uint64_t rate_;
  uint32_t offset_;
  uint32_t stepQuotient_ = 0, quotient_ = 0;
  uint64_t stepRemainder_ = 0, remainder_ = 0;
};

int64_t SineUnitsAt(uint32_t phase, int64_t amplitude) { return (Sine(phase) * amplitude) >> kQ; }

int64_t SineUnits(const SignalParams& p, uint64_t index, uint64_t key) {
  return SineUnitsAt(Phase(p, index, key), AmplitudeUnits(p));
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

// What SyntheticSample gives for each index, bit for bit, with the channel's key and the phase
// carried from one sample to the next: the server makes 100 channels at 1 MHz with this.
void FillSynthetic(const SignalParams& params, uint64_t firstIndex, double* out,
                   size_t count) noexcept {
  const uint64_t key = ChannelKey(params);
  const int64_t amplitude = AmplitudeUnits(params);
  PhaseSteps phase(params, firstIndex, key);
  for (size_t i = 0; i < count; ++i, phase.Next()) {
    int64_t units = 0;
    switch (params.waveform) {
      case Waveform::Sine:
        units = SineUnitsAt(phase.Phase(), amplitude);
        break;
      case Waveform::Noise:
        units = NoiseUnits(firstIndex + i, key);
        break;
      case Waveform::Mixed:
        units = SineUnitsAt(phase.Phase(), amplitude) + NoiseUnits(firstIndex + i, key) / 4;
        break;
    }
    out[i] = double(units) * kUnit;
  }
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

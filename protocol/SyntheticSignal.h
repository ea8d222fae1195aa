// SyntheticSignal.h: the data server's built-in demo signals, reproducible bit for bit.
//
// The value of every sample is a pure function of (seed, channel, rate, waveform, sample index),
// computed in integer arithmetic and turned into a double by an exact conversion, so it is the
// same on every compiler and floating-point unit (x86-64 SSE, i686 x87, under Wine or not). Tests
// on both sides of the connection predict every sample the server sends with SyntheticSample.
//
// The data server uses the channel id as `channel` and counts `index` from 0 for each channel,
// from the moment the channel is announced; stopping rewinds every channel to index 0.
//
// Amplitudes are tens of microvolts (the dumper's meters fill at 0.00006):
//   Sine   amplitude 20 to 40 uV, frequency 1 to 8 Hz, both chosen by the channel; the seed
//          shifts the phase.
//   Noise  uniform in about +-30 uV, independent per seed, channel and index.
//   Mixed  the sine plus a quarter of the noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace protocol {

enum class Waveform : uint8_t { Sine, Noise, Mixed };

struct SignalParams {
  uint64_t seed = 1;
  uint32_t channel = 0;
  double sampleRate = 1000.0;  // used in whole millihertz; must be at least 0.001
  Waveform waveform = Waveform::Sine;
};

// The exact double the server sends as sample `index` of the channel described by `params`.
double SyntheticSample(const SignalParams& params, uint64_t index) noexcept;

// Samples firstIndex .. firstIndex + count - 1 into out[0, count).
void FillSynthetic(const SignalParams& params, uint64_t firstIndex, double* out,
                   size_t count) noexcept;

// "sine", "noise", "mixed".
const char* WaveformName(Waveform waveform) noexcept;
bool ParseWaveform(std::string_view text, Waveform& out) noexcept;

}  // namespace protocol

// SyntheticSource.h: the channels of the built-in demo source and the real-time schedule of their
// samples. No I/O: the server asks it for the blocks that are due and sends them.
//
// Each channel counts its samples from 0 from the moment it is added; stop rewinds every channel.
// Sample n of channel id c is protocol::SyntheticSample({seed, c, rate, waveform}, n). The index
// of a block in the channel's stream counts on across stops (SourceBlock::firstIndex).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/SyntheticSignal.h"

namespace server {

// Samples per block at a rate: round(rate x blockMs / 1000), 1 to kMaxSamplesPerBlock.
uint32_t SamplesPerBlock(double sampleRate, uint32_t blockMs);

struct ChannelConfig {
  int32_t id = 0;
  std::string name;
  double sampleRate = 1000.0;
  protocol::Waveform waveform = protocol::Waveform::Sine;
  std::string unit = {};  // of the samples, sent after ChannelAdded ("" when none is known)
};

// The unit of the synthetic channels: their samples are volts.
constexpr const char* kSyntheticUnit = "V";

// A block as a source produces it, timed by the server's play clock (play time excludes pauses).
struct SourceBlock {
  int32_t channelId = 0;
  const double* samples = nullptr;
  uint32_t count = 0;
  uint64_t firstIndex = 0;  // of samples[0] in the channel's stream since its announcement
  double playSeconds = 0;   // play time at which samples[0] is due
};

class SyntheticSource {
 public:
  // Receives each block (1 to kMaxSamplesPerBlock samples).
  using BlockSink = std::function<void(const SourceBlock&)>;
  // Puts `count` samples of a signal from `first` on into `out` (resized to count): by default
  // protocol::FillSynthetic here; the server hands it to a SampleMaker.
  using Filler = std::function<void(const protocol::SignalParams&, uint64_t first, uint32_t count,
                                    std::vector<double>& out)>;

  SyntheticSource(uint64_t seed, uint32_t blockMs);

  const std::vector<ChannelConfig> Channels() const;
  bool Has(int32_t id) const { return Find(id) != nullptr; }

  // False when the id is taken (Add) or unknown (the others). Channels are in kSyntheticUnit.
  bool Add(const ChannelConfig& config, double playSeconds);
  bool Remove(int32_t id);
  bool Rename(int32_t id, const std::string& name);
  bool SetRate(int32_t id, double sampleRate, double playSeconds);

  // Emits every whole block that is due at `playSeconds` of play time, channel by channel.
  void EmitDue(double playSeconds, const BlockSink& sink);
  // Emits `blocks` blocks of every channel at once; the schedule continues after them, so the
  // burst's samples are timed as if they had ended at `playSeconds`.
  void EmitBurst(uint32_t blocks, double playSeconds, const BlockSink& sink);
  // Back to sample 0 on every channel, with the play clock at 0.
  void Rewind();

  // Samples per block of a rate: the block length in samples, 1 to kMaxSamplesPerBlock.
  uint32_t BlockSize(double sampleRate) const;

  void set_filler(Filler filler) { filler_ = std::move(filler); }

 private:
  struct Channel {
    ChannelConfig config;
    uint64_t next = 0;         // index of the next sample to send
    uint64_t streamIndex = 0;  // of the next sample in the stream since the announcement
    uint64_t anchorIndex = 0;  // sample index due at anchorSeconds
    double anchorSeconds = 0;  // play time from which the current rate counts
  };
  // Play time at which the channel's next sample is due.
  static double DueSeconds(const Channel& c);
  Channel* Find(int32_t id);
  const Channel* Find(int32_t id) const;
  void EmitBlock(Channel& c, uint32_t count, double playSeconds, const BlockSink& sink);

  uint64_t seed_;
  uint32_t blockMs_;
  std::vector<Channel> channels_;  // in order of addition
  std::vector<double> scratch_;    // samples of the block being emitted
  Filler filler_;                  // or FillSynthetic
};

}  // namespace server

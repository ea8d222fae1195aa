/*
 * Turns play time into blocks of samples. Each channel has an anchor, a sample index paired with
 * the play time at which it is due, and the times of later samples follow from it at the current
 * rate. EmitDue and EmitBurst both send through EmitBlock, which advances the channel's counters;
 * a change of rate, a burst or a rewind moves the anchor.
 */
#include "server/SyntheticSource.h"

#include <algorithm>
#include <cmath>

#include "protocol/Protocol.h"

namespace server {

SyntheticSource::SyntheticSource(uint64_t seed, uint32_t blockMs)
    : seed_(seed), blockMs_(std::max<uint32_t>(blockMs, 1)) {}

const std::vector<ChannelConfig> SyntheticSource::Channels() const {
  std::vector<ChannelConfig> configs;
  for (const Channel& c : channels_) configs.push_back(c.config);
  return configs;
}

// The pointer is good only until Add or Remove changes the vector.
SyntheticSource::Channel* SyntheticSource::Find(int32_t id) {
  for (Channel& c : channels_)
    if (c.config.id == id) return &c;
  return nullptr;
}

const SyntheticSource::Channel* SyntheticSource::Find(int32_t id) const {
  return const_cast<SyntheticSource*>(this)->Find(id);
}

bool SyntheticSource::Add(const ChannelConfig& config, double playSeconds) {
  if (Find(config.id)) return false;
  Channel c;
  c.config = config;
  c.config.unit = kSyntheticUnit;
  // The anchor index is still 0, so sample 0 is due at the moment of adding.
  c.anchorSeconds = playSeconds;
  channels_.push_back(c);
  return true;
}

bool SyntheticSource::Remove(int32_t id) {
  auto it = std::find_if(channels_.begin(), channels_.end(),
                         [id](const Channel& c) { return c.config.id == id; });
  if (it == channels_.end()) return false;
  channels_.erase(it);
  return true;
}

bool SyntheticSource::Rename(int32_t id, const std::string& name) {
  Channel* c = Find(id);
  if (!c) return false;
  c->config.name = name;
  return true;
}

bool SyntheticSource::SetRate(int32_t id, double sampleRate, double playSeconds) {
  Channel* c = Find(id);
  if (!c) return false;
  c->config.sampleRate = sampleRate;
  // The new rate counts only from here. Without a new anchor it would apply to the past as well:
  // after 10 s at 1000 Hz, a change to 2000 Hz would make 20000 samples due instead of 10000.
  c->anchorIndex = c->next;
  c->anchorSeconds = playSeconds;
  return true;
}

uint32_t SamplesPerBlock(double sampleRate, uint32_t blockMs) {
  const double n = std::floor(sampleRate * blockMs / 1000.0 + 0.5);
  // Written as a negation so that NaN also gives 1. At 10 ms a block, 250 Hz gives floor(2.5 +
  // 0.5) = 3 samples, and 30 Hz gives floor(0.8) = 0, raised to 1.
  if (!(n >= 1)) return 1;
  return n > protocol::kMaxSamplesPerBlock ? protocol::kMaxSamplesPerBlock : uint32_t(n);
}

uint32_t SyntheticSource::BlockSize(double sampleRate) const {
  return SamplesPerBlock(sampleRate, blockMs_);
}

void SyntheticSource::EmitBlock(Channel& c, uint32_t count, double playSeconds,
                                const BlockSink& sink) {
  const protocol::SignalParams params{seed_, uint32_t(c.config.id), c.config.sampleRate,
                                      c.config.waveform};
  if (filler_) {
    filler_(params, c.next, count, scratch_);
  } else {
    scratch_.resize(count);
    protocol::FillSynthetic(params, c.next, scratch_.data(), count);
  }
  // The block points into scratch_, which the next block overwrites, so the sink has to use or
  // copy the samples before it returns.
  const SourceBlock block{c.config.id, scratch_.data(), count, c.streamIndex, playSeconds};
  c.next += count;
  c.streamIndex += count;
  sink(block);
}

// The unsigned difference relies on next never being below anchorIndex, which holds because the
// anchor is set either to next or, with next, to 0. Anchored at sample 1000 and 2 s, sample 1250
// at 500 Hz is due at 2.5 s.
double SyntheticSource::DueSeconds(const Channel& c) {
  return c.anchorSeconds + double(c.next - c.anchorIndex) / c.config.sampleRate;
}

void SyntheticSource::EmitDue(double playSeconds, const BlockSink& sink) {
  // A sink may not change the channel list, so iterating by index is safe.
  for (size_t i = 0; i < channels_.size(); ++i) {
    Channel& c = channels_[i];
    const double elapsed = std::max(0.0, playSeconds - c.anchorSeconds);
    // The small allowance keeps a tick that lands exactly on a block's end from rounding below.
    const uint64_t due = c.anchorIndex + uint64_t(std::floor(elapsed * c.config.sampleRate + 1e-6));
    // At 1000 Hz with blocks of 10, a tick 35 ms after the anchor sends three blocks, timed 0, 10
    // and 20 ms after it rather than at the tick; the other 5 samples wait for a later tick.
    const uint32_t size = BlockSize(c.config.sampleRate);
    while (due >= c.next + size) EmitBlock(c, size, DueSeconds(c), sink);
  }
}

void SyntheticSource::EmitBurst(uint32_t blocks, double playSeconds, const BlockSink& sink) {
  for (size_t i = 0; i < channels_.size(); ++i) {
    Channel& c = channels_[i];
    const uint32_t size = BlockSize(c.config.sampleRate);
    // Three blocks of 10 at 1000 Hz, asked for at 2 s, are timed 1.97, 1.98 and 1.99 s.
    const double start = playSeconds - double(blocks) * size / c.config.sampleRate;
    for (uint32_t b = 0; b < blocks; ++b)
      EmitBlock(c, size, start + double(b) * size / c.config.sampleRate, sink);
    // Makes the next sample due now. With the old anchor the channel would be ahead of its
    // schedule, and EmitDue would send nothing until play time caught up.
    c.anchorIndex = c.next;
    c.anchorSeconds = playSeconds;
  }
}

// streamIndex is left alone, since it counts on across stops. The caller has to restart its play
// clock at 0 too, or the next EmitDue would send everything since time 0 at once.
void SyntheticSource::Rewind() {
  for (Channel& c : channels_) {
    c.next = 0;
    c.anchorIndex = 0;
    c.anchorSeconds = 0;
  }
}

}  // namespace server

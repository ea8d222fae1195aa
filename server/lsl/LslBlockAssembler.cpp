/*
 * Turns interleaved samples into one contiguous stretch per channel, sent when the block fills,
 * before a gap, or on Flush; fill level, index and last timestamp carry over between calls, so
 * chunk boundaries do not show in the blocks.
 */
#include "server/lsl/LslBlockAssembler.h"

#include <algorithm>
#include <cmath>

namespace server::lsl {

LslBlockAssembler::LslBlockAssembler(int32_t firstId, int32_t channels, double rate,
                                     uint32_t blockSize)
    : firstId_(firstId),
      channels_(channels),
      period_(1.0 / rate),
      blockSize_(std::max<uint32_t>(blockSize, 1)),
      block_(size_t(channels) * blockSize_) {}

void LslBlockAssembler::Add(const double* interleaved, const double* timestamps, size_t samples,
                            const BlockSink& blocks, const GapSink& gaps) {
  // At 100 Hz the 0.25 s rules; at 1 Hz the period does, so after a sample at 10 s the next may
  // come at 12 s without a gap.
  const double tolerance = std::max(kGapSeconds, period_);
  for (size_t i = 0; i < samples; ++i) {
    const double t = timestamps[i];
    if (hasLast_ && t - (lastTime_ + period_) > tolerance) {
      Flush(blocks);
      Gap gap;
      gap.from = lastTime_ + period_;
      gap.to = t;
      gap.missing = uint64_t(std::llround((gap.to - gap.from) / period_));
      gaps(gap);
    }
    hasLast_ = true;
    lastTime_ = t;
    if (pending_ == 0) pendingTime_ = t;
    const double* sample = interleaved + i * size_t(channels_);
    for (int32_t c = 0; c < channels_; ++c) block_[size_t(c) * blockSize_ + pending_] = sample[c];
    if (++pending_ == blockSize_) Flush(blocks);
  }
}

void LslBlockAssembler::Flush(const BlockSink& blocks) {
  if (pending_ == 0) return;
  for (int32_t c = 0; c < channels_; ++c)
    blocks(firstId_ + c, &block_[size_t(c) * blockSize_], uint32_t(pending_), produced_,
           pendingTime_);
  // Missing samples are not counted, so the index runs on without a jump across a gap.
  produced_ += pending_;
  pending_ = 0;
}

}  // namespace server::lsl

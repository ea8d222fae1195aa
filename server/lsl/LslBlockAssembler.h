// LslBlockAssembler.h: turns the chunks pulled from one LSL stream (interleaved samples, one
// timestamp each) into blocks of the server's block length per channel, each with the index and
// the timestamp of its first sample, and finds the gaps in the timestamps. No liblsl, no I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace server::lsl {

// Samples missing between two samples of a stream of regular rate.
struct Gap {
  double from = 0;       // when the first missing sample was due (the last sample's time + 1/rate)
  double to = 0;         // the timestamp of the first sample after the gap
  uint64_t missing = 0;  // about this many samples: round((to - from) x rate)
};

// A gap: the next sample's timestamp is later than the previous one's plus one sample period by
// more than this and by more than one period.
constexpr double kGapSeconds = 0.25;

class LslBlockAssembler {
 public:
  // Channel id, samples, count, index of the first sample in the channel's stream, its timestamp.
  using BlockSink =
      std::function<void(int32_t id, const double*, uint32_t count, uint64_t index, double time)>;
  using GapSink = std::function<void(const Gap&)>;

  LslBlockAssembler(int32_t firstId, int32_t channels, double rate, uint32_t blockSize);

  // Adds `samples` samples of every channel (channel values of one sample next to each other)
  // with their timestamps. Full blocks go out at once; a gap first sends what is pending.
  void Add(const double* interleaved, const double* timestamps, size_t samples,
           const BlockSink& blocks, const GapSink& gaps);
  // Sends the samples of the block begun (a block shorter than the block length).
  void Flush(const BlockSink& blocks);

  size_t pending() const { return pending_; }
  uint64_t produced() const { return produced_; }  // samples per channel sent so far
  bool HasTime() const { return hasLast_; }
  double lastTime() const { return lastTime_; }

 private:
  int32_t firstId_;
  int32_t channels_;
  double period_;
  uint32_t blockSize_;
  std::vector<double> block_;  // channel c's pending samples at [c x blockSize_, ...)
  size_t pending_ = 0;
  double pendingTime_ = 0;  // timestamp of the first pending sample
  uint64_t produced_ = 0;
  bool hasLast_ = false;
  double lastTime_ = 0;
};

}  // namespace server::lsl

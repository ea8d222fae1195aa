// SampleMaker.h: makes the synthetic source's next blocks of each channel ahead of time, on a
// thread of its own, so that the server's thread only takes finished samples.
//
// The server's thread makes and writes the stream: at 100 channels of 1 MHz the samples of one
// tick took it about 4.5 ms of every 10, during which nothing was written, and a tick that came
// late made several blocks of each channel at once. Here each channel's next kAhead blocks are
// made ahead; Fill hands over the first of them when it is the block asked for (same signal, same
// first sample, same length). Any other block (the first of a channel, a new rate, a rewind, a
// block the thread has not finished) is made in Fill itself and the blocks made ahead of it are
// dropped. Either way the samples are FillSynthetic's, so the stream is the same.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/SyntheticSignal.h"

namespace server {

class SampleMaker {
 public:
  // Blocks of a channel made ahead: a tick that comes 30 ms late (seen at 1 MHz) takes four.
  static constexpr size_t kAhead = 4;

  SampleMaker();
  ~SampleMaker();
  SampleMaker(const SampleMaker&) = delete;
  SampleMaker& operator=(const SampleMaker&) = delete;

  // Puts samples firstIndex to firstIndex + count - 1 of the signal into `out` (resized to count;
  // its storage may be exchanged for the maker's).
  void Fill(const protocol::SignalParams& params, uint64_t firstIndex, uint32_t count,
            std::vector<double>& out);

  // Blocks handed over made ahead, and made in Fill.
  uint64_t madeAhead() const;
  uint64_t madeInPlace() const;

 private:
  struct Slot {  // one channel's
    protocol::SignalParams params;
    uint32_t count = 0;  // samples a block
    uint64_t first = 0;  // of the first block in `ready`, or of the next one asked for
    std::deque<std::vector<double>> ready;   // blocks from `first` on, one after the other
    std::vector<std::vector<double>> spare;  // storage for the next ones
    bool queued = false;                     // the channel is in todo_
  };

  static bool SameSignal(const protocol::SignalParams& a, const protocol::SignalParams& b);
  void Queue(uint32_t channel, Slot& slot);
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<uint32_t, Slot> slots_;  // by channel id; a std::map's elements stay where they are
  std::deque<uint32_t> todo_;       // channels with fewer than kAhead blocks ready, in turn
  bool stop_ = false;
  uint64_t madeAhead_ = 0;
  uint64_t madeInPlace_ = 0;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace server

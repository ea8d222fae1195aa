// SampleMaker.h: makes the synthetic source's next block of each channel ahead of time, on a
// thread of its own, so that the server's thread only takes finished samples.
//
// The server's thread makes and writes the stream: at 100 channels of 1 MHz the samples of one
// tick took it about 4.5 ms of every 10, during which nothing was written. Here each Fill hands
// over the block made ahead when it is the one asked for (same signal, same first sample, same
// length) and asks for the channel's following block; any other block (the first of a channel, a
// new rate, a second block in a late tick, a block the thread has not finished) is made in Fill
// itself. Either way the samples are FillSynthetic's, so the stream is the same.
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
  SampleMaker();
  ~SampleMaker();
  SampleMaker(const SampleMaker&) = delete;
  SampleMaker& operator=(const SampleMaker&) = delete;

  // Puts samples firstIndex to firstIndex + count - 1 of the signal into `out` (resized to count;
  // its storage may be exchanged for the maker's).
  void Fill(const protocol::SignalParams& params, uint64_t firstIndex, uint32_t count,
            std::vector<double>& out);

  // Blocks handed over made ahead, and made in Fill: for the tests and the trace.
  uint64_t madeAhead() const;
  uint64_t madeInPlace() const;

 private:
  struct Block {
    protocol::SignalParams params;
    uint64_t first = 0;
    uint32_t count = 0;
    bool operator==(const Block& o) const {
      return params.seed == o.params.seed && params.channel == o.params.channel &&
             params.sampleRate == o.params.sampleRate && params.waveform == o.params.waveform &&
             first == o.first && count == o.count;
    }
  };
  struct Slot {           // one channel's
    Block wanted;         // the block to make next
    bool ready = false;   // `samples` holds `wanted`
    bool queued = false;  // the channel is in todo_
    std::vector<double> samples;
  };

  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<uint32_t, Slot> slots_;  // by channel id
  std::deque<uint32_t> todo_;       // channels whose wanted block is to be made
  bool stop_ = false;
  uint64_t madeAhead_ = 0;
  uint64_t madeInPlace_ = 0;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace server

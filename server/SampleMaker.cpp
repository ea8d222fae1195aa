/*
 * Fill, on the caller's thread, and Run, on the maker's own, meet in one Slot per channel, guarded
 * by mutex_. Fill takes a ready block or decides to compute one itself, moves the slot's expected
 * index on and queues the channel. Run serves the queued channels in turn and computes without the
 * lock, so it checks afterwards that its block still fits.
 */
#include "server/SampleMaker.h"

namespace server {

SampleMaker::SampleMaker() : thread_([this] { Run(); }) {}

SampleMaker::~SampleMaker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that Run cannot miss the wake-up between testing the condition and
    // going to sleep. A block being computed is finished before join returns.
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool SampleMaker::SameSignal(const protocol::SignalParams& a, const protocol::SignalParams& b) {
  return a.seed == b.seed && a.channel == b.channel && a.sampleRate == b.sampleRate &&
         a.waveform == b.waveform;
}

void SampleMaker::Queue(uint32_t channel, Slot& slot) {
  if (slot.queued || slot.ready.size() >= kAhead) return;
  slot.queued = true;
  todo_.push_back(channel);
}

void SampleMaker::Fill(const protocol::SignalParams& params, uint64_t firstIndex, uint32_t count,
                       std::vector<double>& out) {
  bool made = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[params.channel];
    if (SameSignal(slot.params, params) && slot.count == count && slot.first == firstIndex &&
        !slot.ready.empty()) {
      // The caller's old buffer comes back through the swap and goes to spare, so storage
      // circulates instead of being allocated for each block.
      out.swap(slot.ready.front());
      slot.spare.push_back(std::move(slot.ready.front()));
      slot.ready.pop_front();
      made = true;
      ++madeAhead_;
    } else {
      // What was made ahead is not what the stream takes now: from here on, anew.
      for (std::vector<double>& block : slot.ready) slot.spare.push_back(std::move(block));
      slot.ready.clear();
      slot.params = params;
      slot.count = count;
      ++madeInPlace_;
    }
    // Done in both cases: after a restart this is the block following the one Fill computes below,
    // so the thread can work on it at the same time.
    slot.first = firstIndex + count;
    Queue(params.channel, slot);
  }
  wake_.notify_one();
  if (made) return;
  out.resize(count);
  protocol::FillSynthetic(params, firstIndex, out.data(), count);
}

// Makes one block of a channel at a time, outside the lock, channel after channel; a block that
// the stream no longer expects when it is done (Fill started anew meanwhile) is dropped.
void SampleMaker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !todo_.empty(); });
    if (stop_) return;
    const uint32_t channel = todo_.front();
    todo_.pop_front();
    Slot& slot = slots_[channel];
    slot.queued = false;
    const protocol::SignalParams params = slot.params;
    const uint32_t count = slot.count;
    // The block after the ready ones: with first 1000 and two ready blocks of 500 samples, it
    // starts at 2000.
    const uint64_t first = slot.first + slot.ready.size() * count;
    std::vector<double> samples;
    if (!slot.spare.empty()) {
      samples.swap(slot.spare.back());
      slot.spare.pop_back();
    }
    lock.unlock();
    samples.resize(count);
    protocol::FillSynthetic(params, first, samples.data(), count);
    lock.lock();
    // A block taken meanwhile does not spoil the match: first grows by count while ready loses
    // one, so 1000 + 2 x 500 becomes 1500 + 1 x 500, still 2000.
    if (SameSignal(slot.params, params) && slot.count == count &&
        slot.first + slot.ready.size() * count == first) {
      slot.ready.push_back(std::move(samples));
      Queue(channel, slot);
    } else {
      slot.spare.push_back(std::move(samples));
    }
  }
}

uint64_t SampleMaker::madeAhead() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return madeAhead_;
}

uint64_t SampleMaker::madeInPlace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return madeInPlace_;
}

}  // namespace server

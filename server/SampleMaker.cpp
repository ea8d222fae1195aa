#include "server/SampleMaker.h"

namespace server {

SampleMaker::SampleMaker() : thread_([this] { Run(); }) {}

SampleMaker::~SampleMaker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SampleMaker::Fill(const protocol::SignalParams& params, uint64_t firstIndex, uint32_t count,
                       std::vector<double>& out) {
  const Block asked{params, firstIndex, count};
  bool made = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[params.channel];
    if (slot.ready && slot.wanted == asked) {
      out.swap(slot.samples);
      made = true;
      ++madeAhead_;
    } else {
      ++madeInPlace_;
    }
    slot.ready = false;
    slot.wanted = Block{params, firstIndex + count, count};
    if (!slot.queued) {
      slot.queued = true;
      todo_.push_back(params.channel);
    }
  }
  wake_.notify_one();
  if (made) return;
  out.resize(count);
  protocol::FillSynthetic(params, firstIndex, out.data(), count);
}

// Makes each wanted block outside the lock; one that was asked for differently meanwhile is
// dropped (its channel is queued again with the new one).
void SampleMaker::Run() {
  std::vector<double> samples;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !todo_.empty(); });
    if (stop_) return;
    const uint32_t channel = todo_.front();
    todo_.pop_front();
    Slot& slot = slots_[channel];
    slot.queued = false;
    const Block block = slot.wanted;
    lock.unlock();
    samples.resize(block.count);
    protocol::FillSynthetic(block.params, block.first, samples.data(), block.count);
    lock.lock();
    Slot& now = slots_[channel];  // a std::map's elements stay where they are
    if (now.wanted == block && !now.ready) {
      now.samples.swap(samples);
      now.ready = true;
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

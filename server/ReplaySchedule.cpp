#include "server/ReplaySchedule.h"

#include <algorithm>
#include <cmath>

#include "protocol/Protocol.h"
#include "server/Log.h"

namespace server {

ReplaySchedule::ReplaySchedule(std::unique_ptr<Recording> recording, uint32_t blockMs, bool loop)
    : recording_(std::move(recording)), loop_(loop) {
  channels_ = recording_->Signals();
  for (size_t i = 0; i < channels_.size(); ++i) {
    ChannelConfig& c = channels_[i];
    if (c.name.size() > protocol::kMaxNameLength) {
      c.name.resize(protocol::kMaxNameLength);
      Log("signal %d: label cut to %u bytes: \"%s\"", c.id, unsigned(protocol::kMaxNameLength),
          c.name.c_str());
    }
    Signal s;
    s.count = recording_->SampleCount(i);
    s.blockSize = SamplesPerBlock(c.sampleRate, blockMs);
    signals_.push_back(s);
    durationSeconds_ = std::max(durationSeconds_, double(s.count) / c.sampleRate);
  }
  events_ = recording_->Events();
  std::stable_sort(events_.begin(), events_.end(),
                   [](const RecordedEvent& a, const RecordedEvent& b) {
                     return a.onsetSeconds < b.onsetSeconds;
                   });
}

bool ReplaySchedule::Has(int32_t id) const {
  for (const ChannelConfig& c : channels_)
    if (c.id == id) return true;
  return false;
}

bool ReplaySchedule::AllSent() const {
  for (const Signal& s : signals_)
    if (s.next < s.count) return false;
  return true;
}

bool ReplaySchedule::Finished() const { return failed_ || (!loop_ && AllSent()); }

void ReplaySchedule::Rewind() {
  for (Signal& s : signals_) s.next = 0;
  nextEvent_ = 0;
  startSeconds_ = 0;
  failed_ = false;
}

void ReplaySchedule::EmitEvents(double localSeconds, const EventSink& sink) {
  for (; nextEvent_ < events_.size() && events_[nextEvent_].onsetSeconds <= localSeconds;
       ++nextEvent_)
    if (sink) sink(events_[nextEvent_], startSeconds_ + events_[nextEvent_].onsetSeconds);
}

// Sends the signal's whole blocks that are due, and its last short block once the end is due.
// False when the file could not be read.
bool ReplaySchedule::EmitSignal(size_t index, double localSeconds, const BlockSink& sink) {
  Signal& s = signals_[index];
  const ChannelConfig& c = channels_[index];
  // The small allowance keeps a tick that lands exactly on a block's end from rounding below.
  const double dueSamples = std::floor(std::max(0.0, localSeconds) * c.sampleRate + 1e-6);
  const uint64_t due = std::min<uint64_t>(s.count, uint64_t(std::min(dueSamples, 1e18)));
  while (s.next < s.count) {
    const uint32_t n = uint32_t(std::min<uint64_t>(s.blockSize, s.count - s.next));
    if (s.next + n > due) break;
    scratch_.resize(n);
    std::string error;
    if (!recording_->Read(index, s.next, n, scratch_.data(), error)) {
      Log("signal %d: cannot read samples from %llu: %s", c.id, (unsigned long long)s.next,
          error.c_str());
      return false;
    }
    const SourceBlock block{c.id, scratch_.data(), n, s.streamIndex,
                            startSeconds_ + double(s.next) / c.sampleRate};
    s.next += n;
    s.streamIndex += n;
    sink(block);
  }
  return true;
}

void ReplaySchedule::EmitDue(double playSeconds, const BlockSink& sink, const EventSink& events) {
  while (!failed_) {
    const double local = playSeconds - startSeconds_;
    EmitEvents(local, events);
    for (size_t i = 0; i < signals_.size() && !failed_; ++i) failed_ = !EmitSignal(i, local, sink);
    // The next pass starts when this one's duration is over, so the loop keeps real time.
    if (failed_ || !loop_ || !AllSent() || !(durationSeconds_ > 0) || local < durationSeconds_)
      return;
    for (Signal& s : signals_) s.next = 0;
    EmitEvents(durationSeconds_, events);  // those at the very end, before the next pass
    nextEvent_ = 0;
    startSeconds_ += durationSeconds_;
    Log("end of the recording: starting again");
  }
}

}  // namespace server

// ReplaySchedule.h: a recording played back in real time. The recording is a fixed list of
// signals, each with its own rate and number of samples; the schedule hands out the blocks that
// are due, ends every signal with the block of what is left, and starts again at the end when it
// loops, and hands out the recording's events (annotations) as their onsets come due. No I/O of
// its own: the recording reads the samples when they are needed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/SyntheticSource.h"

namespace server {

// An annotation of a recorded file.
struct RecordedEvent {
  double onsetSeconds = 0;      // from the file's start
  double durationSeconds = -1;  // below 0: none
  bool hasChannel = false;      // about the signal of id channelId; otherwise the whole file
  int32_t channelId = 0;
  std::string text;  // UTF-8 without control characters, at most kMaxEventTextLength bytes
};

// The signals of a recorded file. Natively OpenRecording (ReplaySource.h) makes one.
class Recording {
 public:
  virtual ~Recording() = default;
  // One entry per signal, in the file's order (the waveform field is unused; the unit is what
  // the samples are sent in).
  virtual const std::vector<ChannelConfig>& Signals() const = 0;
  // The file's annotations, in any order.
  virtual std::vector<RecordedEvent> Events() const { return {}; }
  virtual uint64_t SampleCount(size_t signal) const = 0;
  // Copies samples [first, first + count) of a signal to `out`, in volts where the signal's
  // unit is a voltage. False with `error` set when the file cannot be read there.
  virtual bool Read(size_t signal, uint64_t first, uint32_t count, double* out,
                    std::string& error) = 0;
};

class ReplaySchedule {
 public:
  using BlockSink = SyntheticSource::BlockSink;
  // Receives each event whose onset is due, with the play time of its onset.
  using EventSink = std::function<void(const RecordedEvent&, double onsetPlaySeconds)>;

  // Names longer than the protocol allows are cut to kMaxNameLength bytes, with a line in the log.
  ReplaySchedule(std::unique_ptr<Recording> recording, uint32_t blockMs, bool loop);

  const std::vector<ChannelConfig>& Channels() const { return channels_; }
  bool Has(int32_t id) const;
  // Play time at which the last sample of the longest signal is due.
  double DurationSeconds() const { return durationSeconds_; }

  // Emits every event and then every block due at `playSeconds`, signal by signal. A signal's
  // last block holds what is left of it. When looping, every signal starts again at sample 0 (and
  // the events again from the first) once the recording's duration has passed; the blocks' stream
  // indices count on.
  void EmitDue(double playSeconds, const BlockSink& sink, const EventSink& events = nullptr);
  // Every sample sent (never while looping), or the file could not be read further.
  bool Finished() const;
  // Back to sample 0 of every signal, with the play clock at 0.
  void Rewind();

 private:
  struct Signal {
    uint64_t count = 0;        // samples in the file
    uint64_t next = 0;         // index of the next sample to send
    uint64_t streamIndex = 0;  // of the next sample in the stream since the server's start
    uint32_t blockSize = 1;
  };
  bool AllSent() const;
  bool EmitSignal(size_t index, double localSeconds, const BlockSink& sink);
  void EmitEvents(double localSeconds, const EventSink& sink);

  std::unique_ptr<Recording> recording_;
  std::vector<ChannelConfig> channels_;
  std::vector<Signal> signals_;
  std::vector<RecordedEvent> events_;  // by onset
  size_t nextEvent_ = 0;               // of this pass
  double durationSeconds_ = 0;
  bool loop_;
  bool failed_ = false;      // a read failed: the replay ends there
  double startSeconds_ = 0;  // play time of the current pass's sample 0
  std::vector<double> scratch_;
};

}  // namespace server

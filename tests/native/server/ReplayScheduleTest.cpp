// The real-time schedule of a replayed recording: every sample once, a short last block, the
// end, the loop, rewinds and read errors. A recording in memory stands in for the file.

#include <gtest/gtest.h>

#include <map>

#include "protocol/Protocol.h"
#include "server/ReplaySchedule.h"

using server::ChannelConfig;
using server::ReplaySchedule;

namespace {

// Sample i of the signal with id c is c * 1000 + i; reads of one signal fail from `failFrom` on.
class MemoryRecording : public server::Recording {
 public:
  void Add(const std::string& name, double rate, uint64_t count) {
    signals_.push_back({int32_t(signals_.size()), name, rate, protocol::Waveform::Sine});
    counts_.push_back(count);
  }
  void FailFrom(size_t signal, uint64_t index) {
    failSignal_ = signal;
    failFrom_ = index;
  }
  const std::vector<ChannelConfig>& Signals() const override { return signals_; }
  std::vector<server::RecordedEvent> Events() const override { return events; }
  std::vector<server::RecordedEvent> events;
  uint64_t SampleCount(size_t signal) const override { return counts_[signal]; }
  bool Read(size_t signal, uint64_t first, uint32_t count, double* out,
            std::string& error) override {
    if (signal == failSignal_ && first + count > failFrom_) {
      error = "disk gone";
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) out[i] = double(signal) * 1000 + double(first + i);
    return true;
  }

 private:
  std::vector<ChannelConfig> signals_;
  std::vector<uint64_t> counts_;
  size_t failSignal_ = SIZE_MAX;
  uint64_t failFrom_ = 0;
};

struct Recorder {
  std::map<int32_t, std::vector<double>> samples;
  std::map<int32_t, std::vector<uint32_t>> sizes;
  std::map<int32_t, std::vector<uint64_t>> firstIndices;  // of each block in the stream
  std::map<int32_t, std::vector<double>> playSeconds;     // of each block's first sample
  ReplaySchedule::BlockSink sink() {
    return [this](const server::SourceBlock& b) {
      samples[b.channelId].insert(samples[b.channelId].end(), b.samples, b.samples + b.count);
      sizes[b.channelId].push_back(b.count);
      firstIndices[b.channelId].push_back(b.firstIndex);
      playSeconds[b.channelId].push_back(b.playSeconds);
    };
  }
};

// Samples [from, from + n) of signal id, passes of `count` samples repeated.
std::vector<double> Expected(int32_t id, uint64_t count, uint64_t from, uint64_t n) {
  std::vector<double> v;
  for (uint64_t i = from; i < from + n; ++i) v.push_back(id * 1000.0 + double(i % count));
  return v;
}

// 250 samples at 1 kHz and 10 at 30 Hz: the recording lasts 1/3 s, the second signal's length.
std::unique_ptr<MemoryRecording> TwoRates() {
  auto r = std::make_unique<MemoryRecording>();
  r->Add("fast", 1000, 250);
  r->Add("slow", 30, 10);
  return r;
}

}  // namespace

TEST(ReplaySchedule, SendsEverySampleOnceEndingWithAShortBlockThenFinishes) {
  ReplaySchedule schedule(TwoRates(), 100, false);
  EXPECT_DOUBLE_EQ(schedule.DurationSeconds(), 10.0 / 30);
  Recorder r;
  schedule.EmitDue(0.099, r.sink());
  EXPECT_TRUE(r.samples.empty());
  schedule.EmitDue(0.25, r.sink());  // the fast signal's end is due: its last 50 go at once
  EXPECT_EQ(r.sizes[0], (std::vector<uint32_t>{100, 100, 50}));
  EXPECT_FALSE(schedule.Finished());
  schedule.EmitDue(0.3, r.sink());
  EXPECT_FALSE(schedule.Finished());  // the slow signal's last sample is due at 1/3 s
  schedule.EmitDue(0.34, r.sink());
  EXPECT_TRUE(schedule.Finished());
  EXPECT_EQ(r.sizes[1], (std::vector<uint32_t>{3, 3, 3, 1}));
  schedule.EmitDue(5.0, r.sink());  // nothing after the end
  EXPECT_EQ(r.samples[0], Expected(0, 250, 0, 250));
  EXPECT_EQ(r.samples[1], Expected(1, 10, 0, 10));
}

TEST(ReplaySchedule, LoopStartsEverySignalAgainWhenTheRecordingsDurationHasPassed) {
  ReplaySchedule schedule(TwoRates(), 100, true);
  Recorder r;
  schedule.EmitDue(0.3, r.sink());
  EXPECT_EQ(r.samples[0].size(), 250u);  // waits for the longer signal before starting again
  schedule.EmitDue(0.3334 + 0.1, r.sink());
  EXPECT_EQ(r.samples[0].size(), 350u);
  schedule.EmitDue(10 * (10.0 / 30) + 0.05, r.sink());  // a late tick catches up pass by pass
  EXPECT_FALSE(schedule.Finished());
  EXPECT_EQ(r.samples[0], Expected(0, 250, 0, 10 * 250));
  EXPECT_EQ(r.samples[1], Expected(1, 10, 0, 10 * 10));

  schedule.Rewind();  // a stop: back to sample 0 with the play clock at 0
  Recorder after;
  schedule.EmitDue(0.1, after.sink());
  EXPECT_EQ(after.samples[0], Expected(0, 250, 0, 100));
}

TEST(ReplaySchedule, AReadErrorEndsTheReplayUntilTheNextRewind) {
  auto recording = TwoRates();
  recording->FailFrom(0, 150);
  ReplaySchedule schedule(std::move(recording), 100, true);
  Recorder r;
  schedule.EmitDue(1.0, r.sink());
  EXPECT_TRUE(schedule.Finished());  // even when looping
  EXPECT_EQ(r.samples[0], Expected(0, 250, 0, 100));
  schedule.Rewind();
  EXPECT_FALSE(schedule.Finished());
  Recorder again;
  schedule.EmitDue(0.1, again.sink());
  EXPECT_EQ(again.samples[0], Expected(0, 250, 0, 100));
}

TEST(ReplaySchedule, LabelsBeyondTheNameLimitAreCut) {
  auto recording = std::make_unique<MemoryRecording>();
  recording->Add(std::string(300, 'x'), 100, 10);
  recording->Add(std::string(protocol::kMaxNameLength, 'y'), 100, 10);
  ReplaySchedule schedule(std::move(recording), 100, false);
  ASSERT_EQ(schedule.Channels().size(), 2u);
  EXPECT_EQ(schedule.Channels()[0].name, std::string(protocol::kMaxNameLength, 'x'));
  EXPECT_EQ(schedule.Channels()[1].name, std::string(protocol::kMaxNameLength, 'y'));
}

TEST(ReplaySchedule, AnnotationsComeAtTheirOnsetsEveryPassAndIndicesCountOnAcrossPasses) {
  auto recording = TwoRates();  // 1/3 s
  recording->events = {{0.25, -1, false, 0, "late"}, {0.0, 0.1, true, 1, "first"}};
  ReplaySchedule schedule(std::move(recording), 100, true);
  Recorder r;
  std::vector<std::pair<std::string, double>> events;
  auto onEvent = [&](const server::RecordedEvent& e, double at) { events.push_back({e.text, at}); };
  schedule.EmitDue(0.2, r.sink(), onEvent);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, double>>{{"first", 0.0}}));
  schedule.EmitDue(0.62, r.sink(), onEvent);  // into the second pass
  const double pass = 10.0 / 30;
  EXPECT_EQ(events, (std::vector<std::pair<std::string, double>>{
                        {"first", 0.0}, {"late", 0.25}, {"first", pass}, {"late", pass + 0.25}}));
  // The stream's index counts on where the file starts again; its play time is the new pass's.
  EXPECT_EQ(r.firstIndices[1], (std::vector<uint64_t>{0, 3, 6, 9, 10, 13}));
  EXPECT_NEAR(r.playSeconds[1][4], pass, 1e-12);
  schedule.Rewind();
  events.clear();
  schedule.EmitDue(0.0, r.sink(), onEvent);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, double>>{{"first", 0.0}}));
}

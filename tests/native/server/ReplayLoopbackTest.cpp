// The data server replaying recordings written here with EDFlib, over loopback: every sample of
// every signal at its own rate, in real time; the end, the loop, pause and stop; bad files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "tests/native/server/TestClient.h"
#include "tests/native/server/TestRecording.h"

using namespace testclient;
using protocol::FrameType;
using protocol::PlayState;
using std::chrono::milliseconds;

namespace {

// The Windows build has no replay; DATA_SERVER_EXE names such a build.
bool OtherBuild() { return std::getenv("DATA_SERVER_EXE") != nullptr; }

// Checks that the blocks of every channel carry the recording's samples one after another
// (around and around when looping); a stop starts every channel again at sample 0.
class RecordingChecker {
 public:
  RecordingChecker(const TestRecording& recording, bool loop) : rec_(recording), loop_(loop) {}

  void Check(const std::vector<Received>& frames) {
    for (const Received& f : frames) {
      if (f.type == FrameType::PlayState && f.playState == PlayState::Playing) played_ = true;
      if (f.type == FrameType::PlayState && f.playState == PlayState::Stopped && played_) {
        passes_.push_back(next_);
        next_.clear();
      }
      if (f.type != FrameType::DataBlock) continue;
      ASSERT_GE(f.channelId, 0);
      ASSERT_LT(size_t(f.channelId), rec_.signals.size()) << "unannounced channel";
      const TestSignal& sig = rec_.signals[size_t(f.channelId)];
      uint64_t& next = next_[f.channelId];
      for (double v : f.samples) {
        ASSERT_TRUE(loop_ || next < sig.digital.size()) << "channel " << f.channelId;
        const size_t i = size_t(next % sig.digital.size());
        ASSERT_NEAR(v, sig.Volts(i), sig.Tolerance())
            << "channel " << f.channelId << " sample " << next;
        ++next;
      }
      sizes_[f.channelId].push_back(uint32_t(f.samples.size()));
    }
  }
  uint64_t next(int32_t id) { return next_[id]; }
  // Samples each channel had reached at each stop after play.
  const std::vector<std::map<int32_t, uint64_t>>& passes() const { return passes_; }
  std::vector<uint32_t> sizes(int32_t id) { return sizes_[id]; }

 private:
  const TestRecording& rec_;
  bool loop_;
  bool played_ = false;  // the stopped state of the announcements is no stop
  std::map<int32_t, uint64_t> next_;
  std::map<int32_t, std::vector<uint32_t>> sizes_;
  std::vector<std::map<int32_t, uint64_t>> passes_;
};

// A file of the test, removed at the end of its scope.
struct TempFile {
  explicit TempFile(std::string p) : path(std::move(p)) {}
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

std::unique_ptr<TempFile> WriteRecording(const TestRecording& r) {
  auto file = std::make_unique<TempFile>(TempPath(r.bdf ? "bdf" : "edf"));
  std::string error;
  EXPECT_TRUE(r.Write(file->path, error)) << error;
  return file;
}

const Received* FirstState(const std::vector<Received>& frames, PlayState state, size_t from = 0) {
  for (size_t i = from; i < frames.size(); ++i)
    if (frames[i].type == FrameType::PlayState && frames[i].playState == state) return &frames[i];
  return nullptr;
}

// Frames until the play state `count`-th time becomes `state` after the announcements.
bool ReadUntilState(Client& c, PlayState state, int count, std::vector<Received>& frames,
                    milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int seen = 0;
  bool announced = false;
  Received r;
  while (c.Next(r, std::chrono::duration_cast<milliseconds>(
                       deadline - std::chrono::steady_clock::now())) == Client::Result::Frame) {
    frames.push_back(r);
    if (r.type != FrameType::PlayState) continue;
    if (announced && r.playState == state && ++seen == count) return true;
    announced = true;
  }
  return false;
}

}  // namespace

TEST(ReplayLoopback, EverySampleOfEverySignalAtItsOwnRateInRealTimeThenStopped) {
  if (OtherBuild()) GTEST_SKIP() << "no replay in this build";
  for (bool bdf : {false, true}) {
    SCOPED_TRACE(bdf ? "BDF+" : "EDF+");
    const TestRecording rec = MixedRateRecording(bdf);
    const auto file = WriteRecording(rec);
    ServerProcess server({"--port", "0", "--replay", file->path, "--initial-state", "stopped",
                          "--block-ms", "100", "--duration", "2", "--scenario",
                          WriteTempFile("wait-clients 1\nplay\n")});
    ASSERT_TRUE(server.started()) << server.Log();
    Client c(server.port());
    ASSERT_TRUE(c.SendHello());
    std::vector<Received> frames;
    ASSERT_TRUE(ReadUntilState(c, PlayState::Stopped, 1, frames, milliseconds(5000)))
        << server.Log();

    // One channel per signal, in the file's order, with its label and its own rate.
    ASSERT_GE(frames.size(), 1 + rec.signals.size());
    for (size_t s = 0; s < rec.signals.size(); ++s) {
      const Received& added = frames[1 + s];
      ASSERT_EQ(added.type, FrameType::ChannelAdded);
      EXPECT_EQ(added.channelId, int32_t(s));
      EXPECT_EQ(added.name, rec.signals[s].label);
      EXPECT_EQ(added.sampleRate, rec.Rate(s));
    }
    RecordingChecker check(rec, false);
    check.Check(frames);
    ASSERT_EQ(check.passes().size(), 1u);
    for (size_t s = 0; s < rec.signals.size(); ++s)
      EXPECT_EQ(check.passes()[0].at(int32_t(s)), rec.signals[s].digital.size()) << s;
    // 100 ms blocks: 20 samples at 200 Hz; 5 at 48 Hz, the last one holding the 3 left.
    EXPECT_EQ(check.sizes(0), std::vector<uint32_t>(10, 20));
    std::vector<uint32_t> slow(9, 5);
    slow.push_back(3);
    EXPECT_EQ(check.sizes(3), slow);

    // The one second of the recording takes about one second.
    const Received* playing = FirstState(frames, PlayState::Playing);
    ASSERT_NE(playing, nullptr);
    const auto took = frames.back().at - playing->at;
    EXPECT_GE(took, milliseconds(950));
    EXPECT_LE(took, milliseconds(2000));

    std::vector<Received> rest;
    EXPECT_TRUE(c.ReadToClose(rest, milliseconds(5000)));
    for (const Received& f : rest) EXPECT_EQ(f.type, FrameType::Heartbeat);
    EXPECT_EQ(server.Wait(milliseconds(5000)), 0) << server.Log();
  }
}

TEST(ReplayLoopback, AnnotationsAtTheirOnsetsTheStatusChannelUnitsAndTheEndOfTheRecording) {
  if (OtherBuild()) GTEST_SKIP() << "no replay in this build";
  // 16 s in real time: the annotations at 2, 10 and 15.5 s as a lab records them.
  const TestRecording rec = SessionRecording();
  const auto file = WriteRecording(rec);
  ServerProcess server({"--port", "0", "--replay", file->path, "--initial-state", "stopped",
                        "--block-ms", "100", "--quit-at-end", "--scenario",
                        WriteTempFile("wait-clients 1\nplay\n")});
  ASSERT_TRUE(server.started()) << server.Log();
  Client c(server.port());
  ASSERT_TRUE(c.SendHello(protocol::kVersionMajor, 1));
  std::vector<Received> frames;
  ASSERT_TRUE(c.ReadToClose(frames, milliseconds(40000))) << server.Log();

  // Every signal a channel, the status channel too, each followed by the unit it is sent in.
  std::vector<std::string> names, units;
  for (size_t i = 0; i + 1 < frames.size(); ++i)
    if (frames[i].type == FrameType::ChannelAdded) {
      names.push_back(frames[i].name);
      EXPECT_EQ(frames[i].channelId, int32_t(names.size() - 1));
      ASSERT_EQ(frames[i + 1].type, FrameType::ChannelUnit);
      units.push_back(frames[i + 1].text);
    }
  EXPECT_EQ(names, (std::vector<std::string>{"Fp1", "Temp", "Status"}));
  EXPECT_EQ(units, (std::vector<std::string>{"V", "degC", ""}));
  RecordingChecker check(rec, false);
  check.Check(frames);
  ASSERT_EQ(check.passes().size(), 1u);
  for (size_t s = 0; s < rec.signals.size(); ++s)
    EXPECT_EQ(check.passes()[0].at(int32_t(s)), rec.signals[s].digital.size()) << s;

  // The annotations as events: at their onsets by the blocks' clock, sent when due.
  const Received* playing = FirstState(frames, PlayState::Playing);
  ASSERT_NE(playing, nullptr);
  int64_t startNs = 0;
  for (size_t i = 1; i < frames.size() && !startNs; ++i)
    if (frames[i].type == FrameType::DataBlock && frames[i].channelId == 0) {
      ASSERT_EQ(frames[i - 1].type, FrameType::BlockTime);
      EXPECT_EQ(frames[i - 1].firstIndex, 0u);
      startNs = frames[i - 1].timeNs;
    }
  std::vector<const Received*> events;
  for (const Received& f : frames)
    if (f.type == FrameType::Event) events.push_back(&f);
  ASSERT_EQ(events.size(), rec.annotations.size()) << server.Log();
  for (size_t k = 0; k < events.size(); ++k) {
    const TestAnnotation& a = rec.annotations[k];
    SCOPED_TRACE(a.text);
    EXPECT_EQ(events[k]->text, a.text);
    EXPECT_FALSE(events[k]->hasChannel);
    EXPECT_NEAR(double(events[k]->timeNs - startNs), a.onsetSeconds * 1e9, 1e6);
    EXPECT_EQ(events[k]->durationNs,
              a.durationSeconds < 0 ? protocol::kNoDuration : int64_t(a.durationSeconds * 1e9));
    // Sent when the onset is due: not before it, and within a second of it on a loaded machine.
    const double sentAfter = std::chrono::duration<double>(events[k]->at - playing->at).count();
    EXPECT_GE(sentAfter, a.onsetSeconds - 0.05);
    EXPECT_LE(sentAfter, a.onsetSeconds + 1.0);
  }

  // The end of the recording ends the connection, saying so.
  ASSERT_EQ(frames.back().type, FrameType::ConnectionEnd);
  EXPECT_EQ(frames.back().reasonCode, 3);
  EXPECT_EQ(frames.back().text, "end of the recording");
  EXPECT_EQ(server.Wait(milliseconds(5000)), 0) << server.Log();
  // What the file holds that is not sent, in the log.
  const std::string log = server.Log();
  for (const char* line : {"recording started 2026-12-24 09:30:15.000 by its own clock",
                           "3 annotations, sent as events", "not sent: the file's patient"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(ReplayLoopback, LoopStartsAgainAtTheEndAndKeepsRealTime) {
  if (OtherBuild()) GTEST_SKIP() << "no replay in this build";
  const TestRecording rec = MixedRateRecording(false);
  const auto file = WriteRecording(rec);
  ServerProcess server({"--port", "0", "--replay", file->path, "--loop", "--initial-state",
                        "stopped", "--block-ms", "50", "--scenario",
                        WriteTempFile("wait-clients 1\nplay\n")});
  ASSERT_TRUE(server.started()) << server.Log();
  Client c(server.port());
  ASSERT_TRUE(c.SendHello());

  RecordingChecker check(rec, true);
  std::vector<Received> frames;
  const uint64_t target = rec.signals[0].digital.size() * 5 / 2;  // two and a half passes
  Received r;
  while (check.next(0) < target && c.Next(r, milliseconds(2000)) == Client::Result::Frame) {
    frames.push_back(r);
    check.Check({r});
  }
  ASSERT_GE(check.next(0), target) << server.Log();
  const Received* playing = FirstState(frames, PlayState::Playing);
  ASSERT_NE(playing, nullptr);
  EXPECT_EQ(FirstState(frames, PlayState::Stopped, size_t(playing - frames.data())), nullptr);
  EXPECT_GE(frames.back().at - playing->at, milliseconds(2400));
  // The slower signals have gone around as often.
  EXPECT_GE(check.next(3), rec.signals[3].digital.size() * 2);
  EXPECT_NE(server.Log().find("starting again"), std::string::npos) << server.Log();
}

TEST(ReplayLoopback, PauseHoldsThePlaceAndStopRewinds) {
  if (OtherBuild()) GTEST_SKIP() << "no replay in this build";
  const TestRecording rec = MixedRateRecording(false);
  const auto file = WriteRecording(rec);
  ServerProcess server(
      {"--port", "0", "--replay", file->path, "--initial-state", "stopped", "--scenario",
       WriteTempFile("wait-clients 1\nplay\nsleep 300\npause\nsleep 400\nplay\nsleep 200\n"
                     "stop\nrename 0 X\nplay\n")});
  ASSERT_TRUE(server.started()) << server.Log();
  Client c(server.port());
  ASSERT_TRUE(c.SendHello());
  std::vector<Received> frames;
  ASSERT_TRUE(ReadUntilState(c, PlayState::Stopped, 2, frames, milliseconds(6000))) << server.Log();

  // The checker catches any gap or repeat across the pause; the stop starts again at sample 0.
  RecordingChecker check(rec, false);
  check.Check(frames);
  ASSERT_EQ(check.passes().size(), 2u);
  EXPECT_GE(check.passes()[0].at(0), 80u);  // about 500 ms of play at 200 Hz
  EXPECT_LE(check.passes()[0].at(0), 140u);
  for (size_t s = 0; s < rec.signals.size(); ++s)
    EXPECT_EQ(check.passes()[1].at(int32_t(s)), rec.signals[s].digital.size()) << s;

  const Received* pause = FirstState(frames, PlayState::Paused);
  ASSERT_NE(pause, nullptr);
  for (size_t i = size_t(pause - frames.data()) + 1;
       i < frames.size() && frames[i].type != FrameType::PlayState; ++i)
    EXPECT_EQ(frames[i].type, FrameType::Heartbeat) << "frame " << i << " while paused";
  for (const Received& f : frames) EXPECT_NE(f.type, FrameType::ChannelRenamed);
  EXPECT_NE(server.Log().find("rename: not available while replaying"), std::string::npos)
      << server.Log();
}

TEST(ReplayLoopback, BadRecordingsAndOptionsAreRefusedBeforeTheServerStarts) {
  if (OtherBuild()) GTEST_SKIP() << "no replay in this build";
  const auto recording = WriteRecording(MixedRateRecording(false));
  const std::string good = recording->path;
  std::ifstream in(good, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::unique_ptr<TempFile>> files;
  auto file = [&files](const std::string& content) {
    files.push_back(std::make_unique<TempFile>(WriteTempFile(content)));
    return files.back()->path;
  };
  std::string noise(4096, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 2654435761u) >> 13);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* message;  // expected on standard error
  };
  const Case cases[] = {
      {"missing", {"--replay", "/nonexistent/recording.edf"}, "No such file"},
      {"empty", {"--replay", file("")}, "cannot replay"},
      {"text", {"--replay", file(std::string(100, '#') + "\nnot a recording\n")}, "cannot replay"},
      {"noise", {"--replay", file(noise)}, "cannot replay"},
      {"cut in the header", {"--replay", file(bytes.substr(0, 700))}, "cannot replay"},
      {"cut in the last record",
       {"--replay", file(bytes.substr(0, bytes.size() - 100))},
       "cannot replay"},
      {"cut after the header", {"--replay", file(bytes.substr(0, 256 * 6))}, "cannot replay"},
      {"--loop alone", {"--loop"}, "--loop needs --replay"},
      {"with --channels", {"--replay", good, "--channels", "2"}, "does not go with it"},
      {"with --flood", {"--replay", good, "--flood"}, "does not go with it"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args{"--port", "0"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    ServerProcess server(args);
    EXPECT_FALSE(server.started()) << k.what;
    EXPECT_EQ(server.Wait(milliseconds(10000)), 2) << k.what << "\n" << server.Log();
    EXPECT_NE(server.Log().find(k.message), std::string::npos) << k.what << "\n" << server.Log();
    EXPECT_EQ(server.Log().find("AddressSanitizer"), std::string::npos) << k.what;
  }
}

TEST(ReplayLoopback, ABuildWithoutLibbiosigSaysSo) {
  if (!OtherBuild()) GTEST_SKIP() << "only for a build without replay (DATA_SERVER_EXE)";
  ServerProcess server({"--port", "0", "--replay", "recording.edf"});
  EXPECT_FALSE(server.started());
  EXPECT_EQ(server.Wait(milliseconds(10000)), 2);
  EXPECT_NE(server.Log().find("replay is not available in this build"), std::string::npos)
      << server.Log();
  EXPECT_NE(server.Log().find("built for Linux"), std::string::npos) << server.Log();
}

// The help offers --replay only where it works, and elsewhere says where it does.
TEST(ReplayLoopback, HelpSaysWhetherThisBuildReplays) {
  ServerProcess help({"--help"});
  ASSERT_EQ(help.Wait(milliseconds(10000)), 0);
  const std::string text = help.Output();
  const bool offered = text.find("--replay FILE             play a recording") != std::string::npos;
  const bool pointsToLinux =
      text.find("--replay FILE, --loop, --quit-at-end\n") != std::string::npos &&
      text.find("not in this build") != std::string::npos &&
      text.find("built for Linux") != std::string::npos;
  EXPECT_EQ(offered, !OtherBuild()) << text;
  EXPECT_EQ(pointsToLinux, OtherBuild()) << text;
}

// The data server with --lsl against LSL outlets of the tests' own, each test in a network
// namespace of its own: every sample exact and in order, names and ids, marker streams, a
// stream that stops and comes back, one that goes for good, one that cannot be served, and a
// machine without liblsl.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "tests/native/server/LslTestSignal.h"
#include "tests/native/server/LslTestSupport.h"
#include "tests/native/server/TestClient.h"

using namespace testclient;
using protocol::FrameType;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using Clock = std::chrono::steady_clock;

// Generous bounds, against a machine loaded by several test runs: liblsl finds a new stream
// within about 2 s here, and a stream of the test's pushes its samples within 2 to 4 s.
constexpr auto kStreamsTimeout = seconds(40);

struct TimedBlock {
  uint64_t index = 0;  // of its first sample
  int64_t timeNs = 0;
  uint32_t count = 0;
};

struct ChannelSeen {
  std::string name;
  double rate = 0;
  std::string unit;
  std::vector<double> samples;
  std::vector<TimedBlock> blocks;  // each block's BlockTime
  int added = 0, removed = 0;
  Clock::time_point removedAt;
};

struct EventSeen {
  int64_t timeNs = 0, durationNs = 0;
  bool hasChannel = false;
  std::string text;
};

// The offset of the server's clock (UTC) from liblsl's clock here (the monotonic clock, which
// liblsl's local clock is on Linux), as the server reads it at start.
int64_t UtcMinusSteadyNs() {
  const auto utc = std::chrono::system_clock::now().time_since_epoch();
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(utc - steady).count();
}

// A time on liblsl's clock here (seconds) as the server's time of it.
int64_t ServerNs(double lslSeconds) { return UtcMinusSteadyNs() + std::llround(lslSeconds * 1e9); }

// "t0 T" of an outlet: liblsl's clock at its first sample.
double OutletT0(lsltest::Outlet& outlet) {
  const std::string line = outlet.WaitLine("t0 ", seconds(30));
  return line.empty() ? 0 : std::atof(line.c_str() + 3);
}

constexpr int64_t kMillisecondNs = 1000000;

// What one client saw, by channel id.
class Recorder {
 public:
  void Take(const Received& f) {
    if (f.type != FrameType::DataBlock) hasBlockTime_ = f.type == FrameType::BlockTime;
    switch (f.type) {
      case FrameType::ChannelAdded:
        channels_[f.channelId].name = f.name;
        channels_[f.channelId].rate = f.sampleRate;
        ++channels_[f.channelId].added;
        break;
      case FrameType::ChannelRemoved:
        ++channels_[f.channelId].removed;
        channels_[f.channelId].removedAt = f.at;
        break;
      case FrameType::ChannelUnit:
        channels_[f.channelId].unit = f.text;
        break;
      case FrameType::BlockTime:
        blockTime_ = {f.firstIndex, f.timeNs, 0};
        hasBlockTime_ = true;
        break;
      case FrameType::DataBlock: {
        ChannelSeen& c = channels_[f.channelId];
        if (hasBlockTime_)
          c.blocks.push_back({blockTime_.index, blockTime_.timeNs, uint32_t(f.samples.size())});
        c.samples.insert(c.samples.end(), f.samples.begin(), f.samples.end());
        hasBlockTime_ = false;
        break;
      }
      case FrameType::Event:
        events_.push_back({f.timeNs, f.durationNs, f.hasChannel, f.text});
        break;
      default:
        break;
    }
  }
  // Reads frames until `done` holds or the timeout passes; false on timeout or a closed client.
  template <typename Done>
  bool ReadUntil(Client& client, Done done, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done(*this)) {
      if (Clock::now() >= deadline) return false;
      Received f;
      const auto r = client.Next(f, milliseconds(200));
      if (r == Client::Result::Frame) Take(f);
      if (r == Client::Result::Closed || r == Client::Result::Error) return false;
    }
    return true;
  }
  std::map<int32_t, ChannelSeen>& channels() { return channels_; }
  const std::vector<EventSeen>& events() const { return events_; }
  // The ids of the channels whose names begin with `prefix`, in order.
  std::vector<int32_t> IdsNamed(const std::string& prefix) const {
    std::vector<int32_t> ids;
    for (const auto& entry : channels_)
      if (entry.second.name.rfind(prefix, 0) == 0) ids.push_back(entry.first);
    return ids;
  }
  size_t SamplesOf(const std::string& prefix) const {
    size_t least = SIZE_MAX;
    for (int32_t id : IdsNamed(prefix)) least = std::min(least, channels_.at(id).samples.size());
    return least == SIZE_MAX ? 0 : least;
  }

 private:
  std::map<int32_t, ChannelSeen> channels_;
  std::vector<EventSeen> events_;
  TimedBlock blockTime_;  // of the BlockTime just before, for the next DataBlock
  bool hasBlockTime_ = false;
};

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Expects channel `id` to hold exactly samples first.. of channel `channel` of an outlet.
void ExpectOutletSamples(const ChannelSeen& seen, const std::string& format, int channel,
                         size_t count) {
  ASSERT_EQ(seen.samples.size(), count) << seen.name;
  for (size_t k = 0; k < count; ++k)
    ASSERT_EQ(seen.samples[k], lsltest::OutletValue(format, channel, k))
        << seen.name << " sample " << k;
}

class LslLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    library_ = lsltest::NativeLiblsl(why);
    if (library_.empty()) GTEST_SKIP() << why;
    if (!lsltest::EnterPrivateNetwork(why)) GTEST_SKIP() << why;
    // Another build of the server (DATA_SERVER_EXE) may need another liblsl; the outlets are
    // native.
    const char* serverLibrary = std::getenv("LSL_TEST_SERVER_LIBRARY");
    serverLibrary_ = serverLibrary && *serverLibrary ? serverLibrary : library_;
  }
  // The server with --lsl on a free port, and a client through its hand-shake.
  void StartServer(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--port", "0", "--lsl", "--lsl-library", serverLibrary_};
    args.insert(args.end(), more.begin(), more.end());
    server_ = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server_->started()) << server_->Log();
    client_ = std::make_unique<Client>(server_->port());
    ASSERT_TRUE(client_->SendHello(protocol::kVersionMajor, protocol::kVersionMinor));
    std::vector<Received> frames;
    ASSERT_TRUE(client_->ReadUntil(FrameType::PlayState, frames, seconds(5)));
  }
  std::unique_ptr<lsltest::Outlet> StartOutlet(std::vector<std::string> args) {
    return std::make_unique<lsltest::Outlet>(library_, std::move(args));
  }

  std::string library_, serverLibrary_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Client> client_;
  Recorder seen_;
};

}  // namespace

TEST_F(LslLoopback, ServesEveryNumericStreamAsChannelsWithEverySampleExactAndInOrder) {
  StartServer();
  auto eeg = StartOutlet({"name=EEG8", "type=EEG", "source=amp-1", "channels=8", "rate=500",
                          "format=double", "labels=1", "samples=1000", "chunk=10"});
  auto acc = StartOutlet({"name=Acc", "type=Accelerometer", "channels=3", "rate=100",
                          "format=float", "samples=200", "chunk=5"});
  auto aux = StartOutlet({"name=Aux", "type=AUX", "source=aux-1", "channels=2", "rate=250",
                          "format=int16", "samples=500", "chunk=25"});
  auto wide = StartOutlet(
      {"name=Wide", "type=Counts", "source=wide-1", "channels=2", "format=int64", "samples=10"});
  const bool all = seen_.ReadUntil(
      *client_,
      [](const Recorder& r) {
        return r.SamplesOf("EEG8-L") == 1000 && r.SamplesOf("Acc ") == 200 &&
               r.SamplesOf("Aux ") == 500;
      },
      kStreamsTimeout);
  ASSERT_TRUE(all) << server_->Log();

  // Names: the labels of the description, else the stream's name and the channel's number.
  const std::vector<int32_t> eegIds = seen_.IdsNamed("EEG8-L"), accIds = seen_.IdsNamed("Acc "),
                             auxIds = seen_.IdsNamed("Aux ");
  ASSERT_EQ(eegIds.size(), 8u);
  ASSERT_EQ(accIds.size(), 3u);
  ASSERT_EQ(auxIds.size(), 2u);
  for (int c = 0; c < 8; ++c) {
    const ChannelSeen& ch = seen_.channels()[eegIds[size_t(c)]];
    EXPECT_EQ(ch.name, "EEG8-L" + std::to_string(c));
    EXPECT_EQ(ch.rate, 500.0);
    ExpectOutletSamples(ch, "double", c, 1000);
  }
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(seen_.channels()[accIds[size_t(c)]].name, "Acc " + std::to_string(c + 1));
    ExpectOutletSamples(seen_.channels()[accIds[size_t(c)]], "float", c, 200);
  }
  for (int c = 0; c < 2; ++c)
    ExpectOutletSamples(seen_.channels()[auxIds[size_t(c)]], "int16", c, 500);

  // Each stream's ids are one run of consecutive ids within 0 to 99, and the runs are apart.
  std::set<int32_t> every;
  for (const auto* ids : {&eegIds, &accIds, &auxIds}) {
    EXPECT_EQ(ids->back() - ids->front() + 1, int32_t(ids->size()));
    EXPECT_GE(ids->front(), 0);
    EXPECT_LE(ids->back(), 99);
    every.insert(ids->begin(), ids->end());
  }
  EXPECT_EQ(every.size(), 13u);

  // The log says which stream got which ids, and names the stream it cannot serve once.
  const std::string log = server_->Log();
  EXPECT_NE(log.find("\"EEG8\" (type \"EEG\", 8 channels of double at 500 Hz, source id \"amp-1\""),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("ids " + std::to_string(eegIds.front()) + " to " + std::to_string(eegIds.back())),
      std::string::npos);
  EXPECT_EQ(Occurrences(log, "\"Wide\""), 1) << log;
  EXPECT_NE(log.find("is not served: 64-bit integer samples are not supported"), std::string::npos);
}

TEST_F(LslLoopback, StreamThatStopsAndComesBackKeepsItsIdsAndItsSamplesShowTheGap) {
  StartServer();
  auto first = StartOutlet({"name=Amp", "source=amp-2", "channels=2", "rate=200", "samples=400",
                            "chunk=10", "linger=0.2"});
  ASSERT_TRUE(seen_.ReadUntil(
      *client_, [](const Recorder& r) { return r.SamplesOf("Amp ") == 400; }, kStreamsTimeout))
      << server_->Log();
  ASSERT_EQ(first->Wait(seconds(10)), 0);
  const double firstT0 = OutletT0(*first);
  std::this_thread::sleep_for(milliseconds(1500));
  // The same source again, carrying on with sample 400; it waits until liblsl has found it again.
  auto again = StartOutlet({"name=Amp", "source=amp-2", "channels=2", "rate=200", "first=400",
                            "samples=400", "chunk=10"});
  ASSERT_TRUE(seen_.ReadUntil(
      *client_, [](const Recorder& r) { return r.SamplesOf("Amp ") == 800; }, kStreamsTimeout))
      << server_->Log();
  const std::vector<int32_t> ids = seen_.IdsNamed("Amp ");
  ASSERT_EQ(ids.size(), 2u);
  for (int c = 0; c < 2; ++c) {
    const ChannelSeen& ch = seen_.channels()[ids[size_t(c)]];
    EXPECT_EQ(ch.added, 1);
    EXPECT_EQ(ch.removed, 0);
    ExpectOutletSamples(ch, "double", c, 800);  // nothing made up for the gap
  }
  // The first block after the gap carries on the index, at the new outlet's first timestamp.
  const double againT0 = OutletT0(*again);
  const std::vector<TimedBlock>& blocks = seen_.channels()[ids[0]].blocks;
  auto after = std::find_if(blocks.begin(), blocks.end(),
                            [](const TimedBlock& b) { return b.index == 400; });
  ASSERT_NE(after, blocks.end());
  EXPECT_NEAR(double(after->timeNs), double(ServerNs(againT0)), double(kMillisecondNs));
  // The gap is an event from where the next sample was due to where the samples go on.
  ASSERT_EQ(seen_.events().size(), 1u);
  const EventSeen& gap = seen_.events()[0];
  EXPECT_NE(gap.text.find("LSL stream \"Amp\" (ids 0 to 1): gap of"), std::string::npos)
      << gap.text;
  const int64_t due = ServerNs(firstT0 + 400.0 / 200);
  EXPECT_NEAR(double(gap.timeNs), double(due), double(kMillisecondNs));
  EXPECT_NEAR(double(gap.durationNs), double(ServerNs(againT0) - due), double(kMillisecondNs));
  const std::string log = server_->Log();
  EXPECT_EQ(Occurrences(log, "] LSL stream \"Amp\" (ids 0 to 1): gap of "), 1) << log;
  EXPECT_NE(log.find("no samples for"), std::string::npos) << log;
}

TEST_F(LslLoopback, StreamGoneForGoodIsRemovedAfterTheForgetTimeAndGetsItsIdsBack) {
  StartServer({"--lsl-forget", "2"});
  auto gone = StartOutlet(
      {"name=Gone", "source=gone-1", "channels=2", "rate=100", "samples=100", "linger=0.2"});
  // Without a source id liblsl cannot recover a stream: it goes as soon as liblsl has lost it.
  auto anonymous = StartOutlet({"name=Anon", "channels=1", "rate=100", "samples=50", "linger=0.2"});
  ASSERT_TRUE(seen_.ReadUntil(
      *client_, [](const Recorder& r) { return r.SamplesOf("Gone ") == 100; }, kStreamsTimeout))
      << server_->Log();
  ASSERT_EQ(gone->Wait(seconds(10)), 0);
  const auto outletEnded = Clock::now();
  const std::vector<int32_t> ids = seen_.IdsNamed("Gone ");
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(seen_.ReadUntil(
      *client_,
      [&](Recorder& r) { return r.channels()[ids[0]].removed && r.channels()[ids[1]].removed; },
      seconds(30)))
      << server_->Log();
  // Not before it had been gone the forget time.
  EXPECT_GE(seen_.channels()[ids[0]].removedAt - outletEnded, seconds(2));

  // Another stream now does not take the ids kept for the first; the first, back, gets them.
  auto other =
      StartOutlet({"name=Other", "source=other-1", "channels=2", "rate=100", "samples=50"});
  ASSERT_TRUE(seen_.ReadUntil(
      *client_, [](const Recorder& r) { return r.SamplesOf("Other ") == 50; }, kStreamsTimeout))
      << server_->Log();
  auto back = StartOutlet({"name=Gone", "source=gone-1", "channels=2", "rate=100", "samples=50"});
  ASSERT_TRUE(seen_.ReadUntil(
      *client_,
      [&](Recorder& r) {
        return r.channels()[ids[0]].added == 2 && r.channels()[ids[1]].added == 2;
      },
      kStreamsTimeout))
      << server_->Log();
  for (int32_t id : seen_.IdsNamed("Other ")) EXPECT_TRUE(id != ids[0] && id != ids[1]) << id;

  // The stream without a source id was removed once, and not served again while liblsl's
  // resolver still listed it.
  const std::vector<int32_t> anonymousIds = seen_.IdsNamed("Anon ");
  ASSERT_EQ(anonymousIds.size(), 1u) << server_->Log();
  const ChannelSeen& a = seen_.channels()[anonymousIds[0]];
  EXPECT_EQ(a.samples.size(), 50u);
  EXPECT_EQ(a.added, 1);
  EXPECT_EQ(a.removed, 1);
  EXPECT_EQ(Occurrences(server_->Log(),
                        "\"Anon\" (id " + std::to_string(anonymousIds[0]) + ") removed: lost"),
            1)
      << server_->Log();
}

TEST(LslWithoutLibrary, StopsAtOnceWithOneLineSayingWhatToInstall) {
  const auto start = Clock::now();
  ServerProcess server({"--port", "0", "--lsl", "--lsl-library", "/nonexistent/liblsl.so.2"});
  EXPECT_FALSE(server.started());
  EXPECT_EQ(server.Wait(seconds(5)), 2);
  EXPECT_LT(Clock::now() - start, seconds(5));  // no search for streams first
  const std::string log = server.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("cannot load /nonexistent/liblsl.so.2"), std::string::npos) << log;
  EXPECT_NE(log.find("install liblsl"), std::string::npos) << log;
}

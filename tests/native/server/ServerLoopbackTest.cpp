// The data server as a program, over loopback: hand-shake, announcements, play state, scenarios,
// several clients, the slow-client bound, beacons and shutdown.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "protocol/SyntheticSignal.h"
#include "tests/native/server/TestClient.h"

using namespace testclient;
using protocol::FrameType;
using protocol::PlayState;
using std::chrono::milliseconds;

namespace {

// Checks that the blocks of each channel carry the synthetic signal, sample after sample without
// a gap, from the given first index. A stop resets the expected index of every channel to 0.
class SignalChecker {
 public:
  SignalChecker(uint64_t seed) : seed_(seed) {}
  void Channel(int32_t id, double rate, protocol::Waveform w) { channels_[id] = {rate, w, 0}; }
  void Check(const std::vector<Received>& frames) {
    for (const Received& f : frames) {
      if (f.type == FrameType::PlayState && f.playState == PlayState::Stopped)
        for (auto& c : channels_) c.second.next = 0;
      if (f.type == FrameType::SampleRateChanged) channels_[f.channelId].rate = f.sampleRate;
      if (f.type != FrameType::DataBlock) continue;
      auto it = channels_.find(f.channelId);
      ASSERT_NE(it, channels_.end()) << "block of unannounced channel " << f.channelId;
      State& c = it->second;
      for (double v : f.samples) {
        const double want =
            protocol::SyntheticSample({seed_, uint32_t(f.channelId), c.rate, c.waveform}, c.next);
        ASSERT_EQ(v, want) << "channel " << f.channelId << " sample " << c.next;
        ++c.next;
      }
      ++blocks_[f.channelId];
    }
  }
  uint64_t next(int32_t id) { return channels_[id].next; }
  int blocks(int32_t id) { return blocks_[id]; }

 private:
  struct State {
    double rate;
    protocol::Waveform waveform;
    uint64_t next;
  };
  uint64_t seed_;
  std::map<int32_t, State> channels_;
  std::map<int32_t, int> blocks_;
};

std::vector<FrameType> TypesOf(const std::vector<Received>& frames, bool withHeartbeats = false) {
  std::vector<FrameType> types;
  for (const Received& f : frames)
    if (withHeartbeats || f.type != FrameType::Heartbeat) types.push_back(f.type);
  return types;
}

int CountType(const std::vector<Received>& frames, FrameType type) {
  int n = 0;
  for (const Received& f : frames) n += f.type == type;
  return n;
}

}  // namespace

TEST(ServerLoopback, HandShakeAnnouncesChannelsThenStateAndHeartbeatsWhilePaused) {
  ServerProcess server({"--port", "0", "--name", "Lab \"A\"", "--channel", "0:Fp1:1000",
                        "--channel", "-7:Two words:250.5:noise", "--initial-state", "paused"});
  ASSERT_TRUE(server.started()) << server.Log();
  EXPECT_EQ(server.firstLine(), "listening 127.0.0.1:" + std::to_string(server.port()));

  Client c(server.port());
  ASSERT_TRUE(c.SendHello());
  std::vector<Received> frames;
  ASSERT_TRUE(c.ReadUntil(FrameType::PlayState, frames, milliseconds(3000)));
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].type, FrameType::ServerHello);
  EXPECT_EQ(frames[0].name, "Lab \"A\"");
  EXPECT_EQ(frames[0].major, protocol::kVersionMajor);
  EXPECT_EQ(frames[1].type, FrameType::ChannelAdded);
  EXPECT_EQ(frames[1].channelId, 0);
  EXPECT_EQ(frames[1].name, "Fp1");
  EXPECT_EQ(frames[1].sampleRate, 1000.0);
  EXPECT_EQ(frames[2].channelId, -7);
  EXPECT_EQ(frames[2].name, "Two words");
  EXPECT_EQ(frames[2].sampleRate, 250.5);
  EXPECT_EQ(frames[3].playState, PlayState::Paused);

  // Paused: nothing but heartbeats, about every 500 ms.
  std::vector<Received> quiet;
  Received r;
  while (c.Next(r, milliseconds(2000)) == Client::Result::Frame) {
    quiet.push_back(r);
    if (quiet.size() == 4) break;
  }
  ASSERT_EQ(quiet.size(), 4u);
  for (size_t i = 0; i < quiet.size(); ++i) {
    EXPECT_EQ(quiet[i].type, FrameType::Heartbeat);
    const auto since = quiet[i].at - (i ? quiet[i - 1].at : frames.back().at);
    EXPECT_GE(since, milliseconds(450));
    EXPECT_LE(since, milliseconds(800));
  }
}

TEST(ServerLoopback, RefusedHandShakes) {
  ServerProcess server({"--port", "0"});
  ASSERT_TRUE(server.started()) << server.Log();
  {
    // Another major version: the server's hello, then the end.
    Client c(server.port());
    ASSERT_TRUE(c.SendHello(2));
    std::vector<Received> frames;
    ASSERT_TRUE(c.ReadToClose(frames, milliseconds(3000)));
    EXPECT_EQ(TypesOf(frames), std::vector<FrameType>{FrameType::ServerHello});
  }
  {
    // Not our protocol at all.
    Client c(server.port());
    ASSERT_TRUE(c.SendRaw(std::vector<uint8_t>(64, 'G')));
    std::vector<Received> frames;
    EXPECT_TRUE(c.ReadToClose(frames, milliseconds(3000)));
    EXPECT_TRUE(frames.empty());
  }
  EXPECT_NE(server.Log().find("bad hello"), std::string::npos) << server.Log();
}

TEST(ServerLoopback, PlayPauseAndStopDriveTheStream) {
  const std::string scenario = WriteTempFile(
      "# two channels, driven through every play state\n"
      "wait-clients 1\n"
      "burst 2\n"
      "play\n"
      "sleep 350\n"
      "pause\n"
      "sleep 600\n"
      "stop\n"
      "burst 1\n"
      "quit\n");
  ServerProcess server({"--port", "0", "--seed", "77", "--channel", "1:A:1000", "--channel",
                        "2:B:200:mixed", "--initial-state", "stopped", "--block-ms", "100",
                        "--scenario", scenario});
  ASSERT_TRUE(server.started()) << server.Log();
  Client c(server.port());
  ASSERT_TRUE(c.SendHello());
  std::vector<Received> frames;
  ASSERT_TRUE(c.ReadToClose(frames, milliseconds(10000)));
  EXPECT_EQ(server.Wait(milliseconds(3000)), 0);

  SignalChecker check(77);
  check.Channel(1, 1000, protocol::Waveform::Sine);
  check.Channel(2, 200, protocol::Waveform::Mixed);
  check.Check(frames);

  // Blocks are 100 ms long; the burst, then about 3.5 blocks of real time, then nothing while
  // paused, then the stop and a block from sample 0.
  std::vector<PlayState> states;
  size_t pauseAt = 0, stopAt = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].type != FrameType::PlayState) continue;
    states.push_back(frames[i].playState);
    if (frames[i].playState == PlayState::Paused) pauseAt = i;
    if (frames[i].playState == PlayState::Stopped) stopAt = i;
  }
  EXPECT_EQ(states, (std::vector<PlayState>{PlayState::Stopped, PlayState::Playing,
                                            PlayState::Paused, PlayState::Stopped}));
  for (size_t i = pauseAt; i < stopAt; ++i)
    EXPECT_TRUE(frames[i].type == FrameType::PlayState || frames[i].type == FrameType::Heartbeat);
  ASSERT_GT(frames.size(), stopAt + 2);
  EXPECT_EQ(frames[stopAt + 1].type, FrameType::DataBlock);
  EXPECT_EQ(frames[stopAt + 1].samples.size(), 100u);
  EXPECT_EQ(frames[stopAt + 2].samples.size(), 20u);
  EXPECT_EQ(check.next(1), 100u);  // rewound, then one block
  EXPECT_GE(check.blocks(1), 2 + 2 + 1);
  EXPECT_LE(check.blocks(1), 2 + 5 + 1);
  EXPECT_EQ(check.blocks(1), check.blocks(2));
}

TEST(ServerLoopback, ScenarioReachesEveryChannelOperationAndDropsClients) {
  const std::string scenario = WriteTempFile(
      "wait-clients 1\n"
      "add 10 \"New \\\"one\\\"\" 500 noise\n"
      "burst 1\n"
      "rename 10 Renamed\n"
      "rate 10 1000\n"
      "burst 1\n"
      "remove 0\n"
      "burst 1\n"
      "add 10 Duplicate 5\n"
      "remove 99\n"
      "drop\n"
      "wait-clients 1\n"
      "burst 1\n"
      "quit\n");
  ServerProcess server({"--port", "0", "--channels", "1", "--rate", "100", "--initial-state",
                        "paused", "--scenario", scenario});
  ASSERT_TRUE(server.started()) << server.Log();

  std::vector<Received> frames;
  {
    Client c(server.port());
    ASSERT_TRUE(c.SendHello());
    ASSERT_TRUE(c.ReadToClose(frames, milliseconds(5000)));  // the drop
  }
  using T = FrameType;
  EXPECT_EQ(TypesOf(frames),
            (std::vector<T>{T::ServerHello, T::ChannelAdded, T::PlayState, T::ChannelAdded,
                            T::DataBlock, T::DataBlock, T::ChannelRenamed, T::SampleRateChanged,
                            T::DataBlock, T::DataBlock, T::ChannelRemoved, T::DataBlock}));
  ASSERT_GE(frames.size(), 12u);
  EXPECT_EQ(frames[1].name, "Channel 1");
  EXPECT_EQ(frames[3].channelId, 10);
  EXPECT_EQ(frames[3].name, "New \"one\"");
  EXPECT_EQ(frames[3].sampleRate, 500.0);
  EXPECT_EQ(frames[5].samples.size(), 50u);  // 100 ms at 500 Hz
  EXPECT_EQ(frames[6].name, "Renamed");
  EXPECT_EQ(frames[7].sampleRate, 1000.0);
  EXPECT_EQ(frames[9].samples.size(), 100u);
  EXPECT_EQ(frames[10].channelId, 0);
  EXPECT_EQ(frames[11].channelId, 10);

  SignalChecker check(1);
  check.Channel(0, 100, protocol::Waveform::Sine);
  check.Channel(10, 500, protocol::Waveform::Noise);
  check.Check(frames);
  EXPECT_EQ(check.next(10), 50u + 100 + 100);

  // After the drop the server still accepts; the next client sees the changed channel list.
  Client again(server.port());
  ASSERT_TRUE(again.SendHello());
  std::vector<Received> second;
  ASSERT_TRUE(again.ReadToClose(second, milliseconds(5000)));
  ASSERT_GE(second.size(), 4u);
  EXPECT_EQ(second[1].channelId, 10);
  EXPECT_EQ(second[1].name, "Renamed");
  EXPECT_EQ(second[1].sampleRate, 1000.0);
  EXPECT_EQ(second[3].type, FrameType::DataBlock);
  EXPECT_EQ(server.Wait(milliseconds(3000)), 0);
  const std::string log = server.Log();
  EXPECT_NE(log.find("channel 10 exists already"), std::string::npos) << log;
  EXPECT_NE(log.find("no channel 99"), std::string::npos) << log;
}

TEST(ServerLoopback, TwoClientsReceiveTheSameFramesInTheSameOrder) {
  const std::string scenario = WriteTempFile(
      "wait-clients 2\nburst 3\nplay\nsleep 300\nrename 1 X\nsleep 200\nstop\nburst 2\nquit\n");
  ServerProcess server({"--port", "0", "--channels", "3", "--rate", "2000", "--initial-state",
                        "paused", "--scenario", scenario});
  ASSERT_TRUE(server.started()) << server.Log();
  Client a(server.port()), b(server.port());
  ASSERT_TRUE(a.SendHello());
  ASSERT_TRUE(b.SendHello());
  std::vector<Received> fa, fb;
  std::thread readA([&] { EXPECT_TRUE(a.ReadToClose(fa, milliseconds(10000))); });
  ASSERT_TRUE(b.ReadToClose(fb, milliseconds(10000)));
  readA.join();

  // Heartbeats depend on each connection's own quiet time; everything else is shared.
  auto strip = [](std::vector<Received> v) {
    std::vector<Received> out;
    for (auto& f : v)
      if (f.type != FrameType::Heartbeat) out.push_back(f);
    return out;
  };
  fa = strip(fa);
  fb = strip(fb);
  ASSERT_EQ(fa.size(), fb.size());
  ASSERT_GT(CountType(fa, FrameType::DataBlock), 3 * (3 + 2));
  for (size_t i = 0; i < fa.size(); ++i) {
    EXPECT_EQ(fa[i].type, fb[i].type) << i;
    EXPECT_EQ(fa[i].channelId, fb[i].channelId) << i;
    EXPECT_EQ(fa[i].samples, fb[i].samples) << i;
    EXPECT_EQ(fa[i].name, fb[i].name) << i;
  }
  SignalChecker check(1);
  for (int id = 0; id < 3; ++id) check.Channel(id, 2000, protocol::Waveform::Sine);
  check.Check(fa);
}

TEST(ServerLoopback, AClientThatDoesNotReadIsCutOffAtTheBoundAndTheOthersGoOn) {
  // 4 channels of 100 kHz: 3.2 MB/s, far beyond what a client that never reads can take.
  ServerProcess server({"--port", "0", "--channels", "4", "--rate", "100000", "--initial-state",
                        "stopped", "--max-queue-bytes", "1048576", "--scenario",
                        WriteTempFile("wait-clients 2\nplay\n")});
  ASSERT_TRUE(server.started()) << server.Log();
  Client reader(server.port());
  Client stuck(server.port(), 4096);
  ASSERT_TRUE(reader.SendHello());
  ASSERT_TRUE(stuck.SendHello());

  SignalChecker check(1);
  for (int id = 0; id < 4; ++id) check.Channel(id, 100000, protocol::Waveform::Sine);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool cutOff = false;
  while (!cutOff && std::chrono::steady_clock::now() < deadline) {
    std::vector<Received> frames;
    Received r;
    for (int i = 0; i < 100 && reader.Next(r, milliseconds(1000)) == Client::Result::Frame; ++i)
      frames.push_back(r);
    ASSERT_FALSE(frames.empty()) << server.Log();
    check.Check(frames);
    cutOff = server.Log().find("cut off") != std::string::npos;
  }
  ASSERT_TRUE(cutOff) << server.Log();
  EXPECT_NE(server.Log().find("bound 1048576"), std::string::npos) << server.Log();

  // The reader keeps getting an unbroken stream after the cut.
  const uint64_t before = check.next(0);
  std::vector<Received> frames;
  Received r;
  for (int i = 0; i < 40 && reader.Next(r, milliseconds(2000)) == Client::Result::Frame; ++i)
    frames.push_back(r);
  check.Check(frames);
  EXPECT_GT(check.next(0), before);

  // The stuck client finds the end of its connection after what was in flight.
  std::vector<Received> rest;
  EXPECT_TRUE(stuck.ReadToClose(rest, milliseconds(10000)));
}

TEST(ServerLoopback, BeaconsAnnounceTheServerAndSayGoodbyeOnQuit) {
  BeaconListener listener;
  const std::string to = "127.0.0.1:" + std::to_string(listener.port());
  ServerProcess server({"--port", "0", "--name", "Beacon Test", "--beacon-to", to,
                        "--beacon-interval-ms", "100", "--scenario",
                        WriteTempFile("sleep 450\nquit\n")});
  ASSERT_TRUE(server.started()) << server.Log();
  std::vector<protocol::Beacon> beacons;
  protocol::Beacon b;
  while (listener.Next(b, milliseconds(2000))) {
    beacons.push_back(b);
    if (b.goodbye) break;
  }
  ASSERT_GE(beacons.size(), 4u);
  for (size_t i = 0; i < beacons.size(); ++i) {
    EXPECT_STREQ(beacons[i].name, "Beacon Test");
    EXPECT_EQ(beacons[i].tcpPort, server.port());
    EXPECT_EQ(beacons[i].goodbye, i + 1 == beacons.size());
  }
  EXPECT_EQ(server.Wait(milliseconds(3000)), 0);
}

// Several programs on one machine listen on one discovery port. A unicast datagram reaches only
// one of them (on Linux the one bound last), so by default the server beacons to the loopback
// broadcast address, which every one of them receives.
TEST(ServerLoopback, DefaultBeaconsReachEveryListenerOnTheMachine) {
  std::vector<std::unique_ptr<BeaconListener>> listeners;
  listeners.push_back(std::make_unique<BeaconListener>(protocol::kDefaultDiscoveryPort));
  if (!listeners[0]->valid()) GTEST_SKIP() << "discovery port held without SO_REUSEADDR";
  for (int i = 0; i < 2; ++i)
    listeners.push_back(std::make_unique<BeaconListener>(protocol::kDefaultDiscoveryPort));
  // Other servers on the machine may beacon to this port too; ours has a name of its own.
  const std::string name = "Everyone hears " + std::to_string(getpid());
  ServerProcess server({"--port", "0", "--name", name, "--beacon-interval-ms", "100"});
  ASSERT_TRUE(server.started()) << server.Log();
  for (size_t i = 0; i < listeners.size(); ++i) {
    ASSERT_TRUE(listeners[i]->valid());
    int ours = 0;
    protocol::Beacon b;
    const auto until = std::chrono::steady_clock::now() + milliseconds(3000);
    while (ours < 3 && std::chrono::steady_clock::now() < until)
      if (listeners[i]->Next(b, milliseconds(500)) && b.name == name) ++ours;
    EXPECT_EQ(ours, 3) << "listener " << i << " of " << listeners.size();
  }
}

TEST(ServerLoopback, SignalsShutDownCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    // A Windows build under Wine sees SIGINT as Ctrl+C; SIGTERM just ends the process there.
    if (sig == SIGTERM && std::getenv("DATA_SERVER_EXE")) continue;
    BeaconListener listener;
    ServerProcess server({"--port", "0", "--beacon-interval-ms", "60000", "--beacon-to",
                          "127.0.0.1:" + std::to_string(listener.port())});
    ASSERT_TRUE(server.started()) << server.Log();
    protocol::Beacon b;
    ASSERT_TRUE(listener.Next(b, milliseconds(2000)));  // the first beacon, at start
    EXPECT_FALSE(b.goodbye);
    Client c(server.port());
    ASSERT_TRUE(c.SendHello());
    std::vector<Received> frames;
    ASSERT_TRUE(c.ReadUntil(FrameType::PlayState, frames, milliseconds(3000)));

    server.Signal(sig);
    ASSERT_TRUE(listener.Next(b, milliseconds(3000))) << "signal " << sig;
    EXPECT_TRUE(b.goodbye);
    EXPECT_TRUE(c.ReadToClose(frames, milliseconds(3000)));
    EXPECT_EQ(server.Wait(milliseconds(3000)), 0) << server.Log();
  }
}

TEST(ServerLoopback, BadCommandLinesAndScenariosAreRefused) {
  const char* bad[][2] = {
      {"--port", "65536"},          {"--channel", "1:name"},
      {"--beacon-to", "127.0.0.1"}, {"--scenario", "/nonexistent/scenario"},
      {"--frobnicate", "1"},        {"--name", "Rack\r\nDisconnected"},
      {"--name", "\x1b[2J"},        {"--name", "127.0.0.1:47321"},
      {"--name", "localhost"},
  };
  for (auto& args : bad) {
    ServerProcess server({args[0], args[1]});
    EXPECT_FALSE(server.started()) << args[0];
    EXPECT_EQ(server.Wait(milliseconds(3000)), 2) << args[0];
  }
  ServerProcess broken({"--port", "0", "--scenario", WriteTempFile("play\nadd x y z\n")});
  EXPECT_FALSE(broken.started());
  EXPECT_NE(broken.Log().find("line 2"), std::string::npos) << broken.Log();
}

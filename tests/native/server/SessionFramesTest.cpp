// The frames of version 1.1 from the data server as a program, over loopback: a BlockTime before
// every block with continuous indices and times on the schedule, units, events, the reason before
// every close, the wire overhead, and a 1.0 client's byte stream without any of it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>

#include "protocol/FrameEncoder.h"
#include "protocol/SyntheticSignal.h"
#include "tests/native/server/TestClient.h"

using namespace testclient;
using protocol::FrameType;
using protocol::PlayState;
using std::chrono::milliseconds;

namespace {

constexpr uint16_t kMinor11 = 1;

int64_t UtcNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsSessionFrame(FrameType t) {
  return t == FrameType::BlockTime || t == FrameType::Event || t == FrameType::ChannelUnit ||
         t == FrameType::ConnectionEnd;
}

// Reads a client until the server closes, noting the UTC time each frame arrived at.
std::vector<Received> ReadAll(Client& c, milliseconds timeout, std::vector<int64_t>* arrivals) {
  std::vector<Received> frames;
  Received r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (c.Next(r, left) != Client::Result::Frame) break;
    frames.push_back(r);
    if (arrivals) arrivals->push_back(UtcNowNs());
  }
  return frames;
}

std::string ScenarioFile(const std::string& steps) { return WriteTempFile(steps); }

}  // namespace

TEST(SessionFrames, ABlockTimeGoesBeforeEveryBlockWithContinuousIndicesAndScheduleTimes) {
  // Two rates, a pause and a stop between stretches of play; the index counts on across them
  // while the samples start again at the stop.
  const std::string scenario = ScenarioFile(
      "wait-clients 1\nplay\nsleep 600\npause\nsleep 300\nplay\nsleep 400\nstop\nsleep 200\n"
      "play\nsleep 400\nquit\n");
  ServerProcess server({"--port", "0", "--channel", "0:A:1000", "--channel", "1:B:256",
                        "--initial-state", "stopped", "--scenario", scenario});
  ASSERT_TRUE(server.started()) << server.Log();
  Client c(server.port());
  ASSERT_TRUE(c.SendHello(protocol::kVersionMajor, kMinor11));
  std::vector<int64_t> arrivals;
  const std::vector<Received> frames = ReadAll(c, milliseconds(10000), &arrivals);

  std::map<int32_t, double> rate = {{0, 1000.0}, {1, 256.0}};
  std::map<int32_t, uint64_t> nextIndex, nextSample;
  std::map<int32_t, int64_t> lastEnd;  // predicted time of the sample after the last block
  std::map<int32_t, int> blocks, jumps;
  std::map<int32_t, int64_t> firstTime;
  bool resumed = false;  // a play after a pause or stop: the next block may jump in time
  std::map<int32_t, bool> jumpAllowed;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Received& f = frames[i];
    if (f.type == FrameType::PlayState) {
      if (f.playState == PlayState::Stopped)
        for (auto& s : nextSample) s.second = 0;
      if (f.playState == PlayState::Playing) resumed = true;
      if (resumed)
        for (auto& r : rate) jumpAllowed[r.first] = true;
      continue;
    }
    if (f.type != FrameType::DataBlock) continue;
    ASSERT_GT(i, 0u);
    const Received& t = frames[i - 1];
    ASSERT_EQ(t.type, FrameType::BlockTime) << "frame " << i;
    const int32_t id = f.channelId;
    EXPECT_EQ(t.firstIndex, nextIndex[id]) << "channel " << id << " block " << blocks[id];
    // The time the sample was taken lies before the block was received, and not much before.
    EXPECT_LE(t.timeNs, arrivals[i] + 5'000'000) << "channel " << id;
    EXPECT_GE(t.timeNs, arrivals[i] - 2'000'000'000LL) << "channel " << id;
    if (blocks[id] == 0) {
      firstTime[id] = t.timeNs;
    } else if (jumpAllowed[id]) {
      EXPECT_GT(t.timeNs, lastEnd[id]) << "channel " << id << ": a resume goes on in time";
      ++jumps[id];
    } else {
      // On the schedule: exactly where the previous block and the rate say (to the nanosecond
      // of rounding).
      EXPECT_NEAR(double(t.timeNs), double(lastEnd[id]), 2.0) << "channel " << id;
    }
    jumpAllowed[id] = false;
    for (size_t k = 0; k < f.samples.size(); ++k)
      ASSERT_EQ(f.samples[k],
                protocol::SyntheticSample({1, uint32_t(id), rate[id], protocol::Waveform::Sine},
                                          nextSample[id] + k));
    nextSample[id] += f.samples.size();
    nextIndex[id] += f.samples.size();
    lastEnd[id] = t.timeNs + int64_t(std::llround(f.samples.size() * 1e9 / rate[id]));
    ++blocks[id];
  }
  for (auto& r : rate) {
    EXPECT_GE(blocks[r.first], 10) << "channel " << r.first;
    EXPECT_EQ(jumps[r.first], 2) << "channel " << r.first << ": after the pause and the stop";
  }
  // Both channels start at the same moment of the schedule.
  EXPECT_EQ(firstTime[0], firstTime[1]);
}

TEST(SessionFrames, AVersion10ClientGetsTheStreamOfBeforeAndA11ClientTheSameWithItsFrames) {
  // Everything that makes 1.1 frames, seen by a 1.0 and a 1.1 client side by side.
  const std::string scenario = ScenarioFile(
      "wait-clients 2\nadd 5 \"Left ear\" 500\nevent \"Stimulus A\"\nevent 5 \"Loose\"\n"
      "burst 2\nplay\nsleep 300\nrename 5 Right\nrate 5 250\nsleep 200\npause\nstop\n"
      "remove 5\nquit\n");
  ServerProcess server({"--port", "0", "--channel", "0:A:1000", "--initial-state", "stopped",
                        "--scenario", scenario});
  ASSERT_TRUE(server.started()) << server.Log();
  Client old(server.port()), current(server.port());
  ASSERT_TRUE(old.SendHello(protocol::kVersionMajor, 0));
  ASSERT_TRUE(current.SendHello(protocol::kVersionMajor, kMinor11));
  std::vector<Received> oldFrames, newFrames;
  ASSERT_TRUE(old.ReadToClose(oldFrames, milliseconds(10000)));
  ASSERT_TRUE(current.ReadToClose(newFrames, milliseconds(10000)));

  // The 1.0 stream holds no frame of 1.1; the 1.1 stream without them is the 1.0 stream, byte
  // for byte (heartbeats aside, which each connection gets on its own clock).
  std::vector<uint8_t> oldBytes, strippedBytes;
  int blocks = 0;
  for (const Received& f : oldFrames) {
    EXPECT_FALSE(IsSessionFrame(f.type)) << int(f.type);
    EXPECT_LT(uint16_t(f.type), 10);
    if (f.type != FrameType::Heartbeat)
      oldBytes.insert(oldBytes.end(), f.bytes.begin(), f.bytes.end());
    blocks += f.type == FrameType::DataBlock;
  }
  int units = 0, events = 0, times = 0, ends = 0;
  for (const Received& f : newFrames) {
    units += f.type == FrameType::ChannelUnit;
    events += f.type == FrameType::Event;
    times += f.type == FrameType::BlockTime;
    ends += f.type == FrameType::ConnectionEnd;
    if (!IsSessionFrame(f.type) && f.type != FrameType::Heartbeat)
      strippedBytes.insert(strippedBytes.end(), f.bytes.begin(), f.bytes.end());
  }
  EXPECT_GT(blocks, 5);
  EXPECT_EQ(strippedBytes, oldBytes);
  EXPECT_EQ(units, 2);
  EXPECT_EQ(events, 2);
  EXPECT_EQ(times, blocks);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(oldFrames[0].minor, protocol::kVersionMinor);  // the server says 1.1 to both
}

TEST(SessionFrames, UnitsFollowEveryChannelAddedAndEventsCarryTheirChannelAndTime) {
  const std::string scenario = ScenarioFile(
      "wait-clients 1\nadd 7 Late 100\nevent \"Eyes closed\"\nevent 7 \"Electrode \\\"F3\\\"\"\n"
      "event 99 \"no such channel\"\nevent \"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\"\nquit\n");
  ServerProcess server({"--port", "0", "--channel", "0:A:1000", "--channel", "-3:B:10",
                        "--initial-state", "paused", "--scenario", scenario});
  ASSERT_TRUE(server.started()) << server.Log();
  const int64_t before = UtcNowNs();
  Client c(server.port());
  ASSERT_TRUE(c.SendHello(protocol::kVersionMajor, kMinor11));
  std::vector<Received> frames;
  ASSERT_TRUE(c.ReadToClose(frames, milliseconds(10000)));
  const int64_t after = UtcNowNs();

  std::vector<std::pair<int32_t, std::string>> units;
  std::vector<Received> events;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].type == FrameType::ChannelAdded) {
      ASSERT_LT(i + 1, frames.size());
      EXPECT_EQ(frames[i + 1].type, FrameType::ChannelUnit)
          << "after channel " << frames[i].channelId;
    }
    if (frames[i].type == FrameType::ChannelUnit)
      units.push_back({frames[i].channelId, frames[i].text});
    if (frames[i].type == FrameType::Event) events.push_back(frames[i]);
  }
  EXPECT_EQ(units, (std::vector<std::pair<int32_t, std::string>>{{0, "V"}, {-3, "V"}, {7, "V"}}));
  ASSERT_EQ(events.size(), 3u) << server.Log();
  EXPECT_EQ(events[0].text, "Eyes closed");
  EXPECT_FALSE(events[0].hasChannel);
  EXPECT_EQ(events[1].text, "Electrode \"F3\"");
  EXPECT_TRUE(events[1].hasChannel);
  EXPECT_EQ(events[1].channelId, 7);
  EXPECT_EQ(events[2].text, "\xc3\xa9t\xc3\xa9 \xe2\x82\xac");
  for (const Received& e : events) {
    EXPECT_EQ(e.durationNs, protocol::kNoDuration);
    EXPECT_GE(e.timeNs, before);
    EXPECT_LE(e.timeNs, after);
  }
  EXPECT_NE(server.Log().find("event: no channel 99"), std::string::npos) << server.Log();
}

TEST(SessionFrames, ConsoleEventsAndDropReachTheClient) {
  if (std::getenv("DATA_SERVER_EXE")) GTEST_SKIP() << "the console of another build";
  ServerProcess server({"--port", "0", "--channel", "2:A:100", "--initial-state", "paused"}, true);
  ASSERT_TRUE(server.started()) << server.Log();
  Client c(server.port());
  ASSERT_TRUE(c.SendHello(protocol::kVersionMajor, kMinor11));
  std::vector<Received> frames;
  ASSERT_TRUE(c.ReadUntil(FrameType::PlayState, frames, milliseconds(3000)));
  const int64_t before = UtcNowNs();
  ASSERT_TRUE(server.Type("event \"Eyes closed\""));
  ASSERT_TRUE(server.Type("event 2 Blink"));
  ASSERT_TRUE(server.Type("event Eyes closed"));  // refused: quote a text of several words
  ASSERT_TRUE(server.Type("drop"));
  frames.clear();
  ASSERT_TRUE(c.ReadToClose(frames, milliseconds(5000))) << server.Log();
  std::vector<const Received*> events;
  for (const Received& f : frames)
    if (f.type == FrameType::Event) events.push_back(&f);
  ASSERT_EQ(events.size(), 2u) << server.Log();
  EXPECT_EQ(events[0]->text, "Eyes closed");
  EXPECT_FALSE(events[0]->hasChannel);
  EXPECT_EQ(events[1]->text, "Blink");
  EXPECT_TRUE(events[1]->hasChannel);
  EXPECT_EQ(events[1]->channelId, 2);
  EXPECT_GE(events[0]->timeNs, before);
  EXPECT_LE(events[1]->timeNs, UtcNowNs());
  ASSERT_EQ(frames.back().type, FrameType::ConnectionEnd);
  EXPECT_EQ(frames.back().reasonCode, 4);
  EXPECT_EQ(frames.back().text, "dropped by the operator");
  EXPECT_NE(server.Log().find("(type help)"), std::string::npos) << server.Log();
}

TEST(SessionFrames, TheReasonComesLastBeforeEveryCloseTheServerMakes) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* steps;  // the scenario
    bool slowReader;    // reads nothing until the server has cut it off
    int signal;         // sent to the server once the client is in, or 0
    uint16_t reason;
    const char* text;
  } cases[] = {
      {"quit", {}, "wait-clients 2\nquit\n", false, 0, 1, "shutting down: quit"},
      {"SIGTERM", {}, "", false, SIGTERM, 1, "shutting down: SIGTERM"},
      {"duration", {"--duration", "2"}, "", false, 0, 1, "shutting down: duration elapsed"},
      {"drop",
       {},
       "wait-clients 2\nsleep 200\ndrop\nsleep 5000\n",
       false,
       0,
       4,
       "dropped by the scenario"},
      // Bursts of 16 MB: the server writes while it queues, so each socket's send buffer (up to
      // 8 MiB) takes its part before a bound is reached.
      {"too slow",
       {"--max-queue-bytes", "524304"},
       "wait-clients 2\nburst 1000\nsleep 5000\n",
       true,
       0,
       2,
       "cut off: cannot keep up"},
      {"memory for all clients",
       {"--max-queue-bytes", "67108864", "--max-total-queue-bytes", "1048576"},
       "wait-clients 2\nburst 1000\nsleep 5000\n",
       true,
       0,
       6,
       "cut off: the server's memory for all clients is used up"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> args = {"--port",          "0",     "--channel", "0:A:20000",
                                     "--initial-state", "paused"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    if (*k.steps) {
      args.push_back("--scenario");
      args.push_back(ScenarioFile(k.steps));
    }
    ServerProcess server(args);
    ASSERT_TRUE(server.started()) << server.Log();
    // A client of each version. The slow ones keep the usual receive buffer: once cut off they
    // must take what the server's socket holds (up to 8 MiB) within the server's deadline, which
    // a window of a few kB does not allow.
    Client current(server.port()), old(server.port());
    ASSERT_TRUE(current.SendHello(protocol::kVersionMajor, kMinor11));
    ASSERT_TRUE(old.SendHello(protocol::kVersionMajor, 0));
    if (k.signal) {
      std::vector<Received> hello;
      ASSERT_TRUE(current.ReadUntil(FrameType::PlayState, hello, milliseconds(3000)));
      server.Signal(k.signal);
    }
    if (k.slowReader) {
      for (int i = 0; i < 100 && server.Log().find("cut off") == std::string::npos; ++i)
        std::this_thread::sleep_for(milliseconds(20));
    }
    std::vector<Received> frames, oldFrames;
    ASSERT_TRUE(current.ReadToClose(frames, milliseconds(8000))) << server.Log();
    ASSERT_TRUE(old.ReadToClose(oldFrames, milliseconds(8000))) << server.Log();
    ASSERT_FALSE(frames.empty());
    const Received& last = frames.back();
    ASSERT_EQ(last.type, FrameType::ConnectionEnd) << server.Log();
    EXPECT_EQ(last.reasonCode, k.reason);
    EXPECT_EQ(last.text.rfind(k.text, 0), 0u) << last.text;
    int ends = 0;
    for (const Received& f : frames) ends += f.type == FrameType::ConnectionEnd;
    EXPECT_EQ(ends, 1);
    for (const Received& f : oldFrames) EXPECT_NE(f.type, FrameType::ConnectionEnd);
  }
}

// A client whose own frame fills the server's memory for all clients is cut off from inside its
// Send: the frame that was being sent must not follow the reason. With one client the cut always
// comes from its own Send.
TEST(SessionFrames, NoFrameFollowsTheReasonWhenAClientsOwnFrameFillsTheMemory) {
  const std::string scenario = ScenarioFile("wait-clients 1\nburst 1000\nsleep 5000\n");
  ServerProcess server({"--port", "0", "--channel", "0:A:20000", "--initial-state", "paused",
                        "--max-total-queue-bytes", "1048576", "--scenario", scenario});
  ASSERT_TRUE(server.started()) << server.Log();
  Client current(server.port());
  ASSERT_TRUE(current.SendHello(protocol::kVersionMajor, kMinor11));
  for (int i = 0; i < 100 && server.Log().find("cut off") == std::string::npos; ++i)
    std::this_thread::sleep_for(milliseconds(20));
  std::vector<Received> frames;
  ASSERT_TRUE(current.ReadToClose(frames, milliseconds(8000))) << server.Log();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, FrameType::ConnectionEnd) << server.Log();
  EXPECT_EQ(frames.back().reasonCode, 6);
}

TEST(SessionFrames, BlockTimesCostAboutOnePercentAtTenMillisecondBlocksOf30kHz) {
  // 300 samples a block: a DataBlock of 2416 bytes and a BlockTime of 24.
  const std::string scenario = ScenarioFile("wait-clients 2\nplay\nsleep 1000\nquit\n");
  ServerProcess server({"--port", "0", "--channel", "0:A:30000", "--block-ms", "10",
                        "--initial-state", "stopped", "--scenario", scenario});
  ASSERT_TRUE(server.started()) << server.Log();
  Client old(server.port()), current(server.port());
  ASSERT_TRUE(old.SendHello(protocol::kVersionMajor, 0));
  ASSERT_TRUE(current.SendHello(protocol::kVersionMajor, kMinor11));
  std::vector<Received> oldFrames, newFrames;
  ASSERT_TRUE(old.ReadToClose(oldFrames, milliseconds(10000)));
  ASSERT_TRUE(current.ReadToClose(newFrames, milliseconds(10000)));
  auto dataBytes = [](const std::vector<Received>& frames, bool withTimes) {
    size_t bytes = 0;
    for (const Received& f : frames)
      if (f.type == FrameType::DataBlock || (withTimes && f.type == FrameType::BlockTime))
        bytes += f.bytes.size();
    return bytes;
  };
  const size_t plain = dataBytes(oldFrames, false);
  const size_t timed = dataBytes(newFrames, true);
  ASSERT_GT(plain, 50u * 2416);
  ASSERT_EQ(dataBytes(newFrames, false), plain);
  const double overhead = double(timed - plain) / double(plain);
  std::printf("wire overhead of BlockTime at 10 ms blocks of 30 kHz: %.3f %% (%zu of %zu bytes)\n",
              100 * overhead, timed - plain, plain);
  EXPECT_NEAR(overhead, 24.0 / 2416.0, 1e-9);
}

TEST(SessionFrames, AFlood11ClientGetsABlockTimeBeforeEveryBlockWithCountingIndices) {
  ServerProcess server(
      {"--port", "0", "--flood", "--channels", "2", "--rate", "1000", "--duration", "0.3"});
  ASSERT_TRUE(server.started()) << server.Log();
  Client c(server.port());
  ASSERT_TRUE(c.SendHello(protocol::kVersionMajor, kMinor11));
  // Checked as the frames come: a flood is too much to keep.
  std::map<int32_t, uint64_t> next;
  Received r, previous;
  size_t blocks = 0;
  const int64_t start = UtcNowNs();
  while (c.Next(r, milliseconds(10000)) == Client::Result::Frame) {
    if (r.type == FrameType::DataBlock) {
      ASSERT_EQ(previous.type, FrameType::BlockTime) << "block " << blocks;
      EXPECT_EQ(previous.firstIndex, next[r.channelId]);
      EXPECT_GE(previous.timeNs, start - 1'000'000'000LL);
      EXPECT_LE(previous.timeNs, UtcNowNs());
      next[r.channelId] += r.samples.size();
      ++blocks;
    }
    previous = std::move(r);
  }
  EXPECT_GT(blocks, 10u);
  EXPECT_EQ(previous.type, FrameType::ConnectionEnd);
  EXPECT_EQ(previous.reasonCode, 1);
}

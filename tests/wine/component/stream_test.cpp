// The stream of a real data server: scenario events in order, samples bit for bit, play state.
#include "tests/wine/component/ComponentTest.h"

#include "protocol/SyntheticSignal.h"

namespace {

using testhost::PumpFor;
using testhost::PumpUntil;
using testhost::ServerProcess;
using testhost::SinkCall;
using K = SinkCall::Kind;

class Stream : public ComponentTest {};

struct Expected {
  K kind;
  LONG nId;
  const char* pszName;
  double dRate;
};

TEST_F(Stream, ScenarioEventsArriveInOrderWithTheirArguments) {
  const std::string scenario = testhost::WriteScenario("events.txt",
                                                       "wait-clients 1\n"
                                                       "add 7 \"Seven \\\"quoted\\\"\" 250\n"
                                                       "rename 0 \"Zero renamed\"\n"
                                                       "rate 1 2000.5\n"
                                                       "remove 0\n"
                                                       "add -3 Negative 0.5\n"
                                                       "play\n"
                                                       "pause\n"
                                                       "stop\n"
                                                       "remove 7\n"
                                                       "sleep 300\n"
                                                       "drop\n");
  ServerProcess server;
  StartServer(server,
              "--name Scripted --no-beacon --initial-state paused --channel 0:Zero:100 "
              "--channel 1:One:200 --scenario \"" +
                  scenario + "\"");
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  ASSERT_TRUE(WaitFor(K::Disconnected, 1, 10000));
  const Expected expected[] = {
      {K::ConnectResult, 0, "Scripted", 0},
      {K::ChannelAdded, 0, "Zero", 100},
      {K::ChannelAdded, 1, "One", 200},
      {K::Paused, 0, nullptr, 0},
      {K::ChannelAdded, 7, "Seven \"quoted\"", 250},
      {K::ChannelNameChanged, 0, "Zero renamed", 0},
      {K::ChannelSampleRateChanged, 1, nullptr, 2000.5},
      {K::ChannelRemoved, 0, nullptr, 0},
      {K::ChannelAdded, -3, "Negative", 0.5},
      {K::Playing, 0, nullptr, 0},
      {K::Paused, 0, nullptr, 0},
      {K::Stopped, 0, nullptr, 0},
      {K::ChannelRemoved, 7, nullptr, 0},
      {K::Disconnected, 0, nullptr, 0},
  };
  const auto& calls = sink().calls;
  ASSERT_EQ(std::size(expected), calls.size()) << testhost::Describe(calls);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].kind, calls[i].kind) << testhost::KindName(calls[i].kind);
    EXPECT_EQ(expected[i].nId, calls[i].nId);
    if (expected[i].pszName) {
      EXPECT_EQ(expected[i].pszName, calls[i].strName);
    }
    EXPECT_EQ(expected[i].dRate, calls[i].dRate);
  }
}

// Every sample of a burst, then of real-time play, then again from index 0 after a stop, is the
// exact double of the server's deterministic source.
TEST_F(Stream, SamplesAreBitIdenticalToTheSyntheticSource) {
  struct Channel {
    LONG nId;
    double dRate;
    protocol::Waveform waveform;
    size_t nBlock;  // samples per 100 ms block
  } channels[] = {{0, 1000, protocol::Waveform::Sine, 100},
                  {4, 250, protocol::Waveform::Noise, 25},
                  {9, 3000, protocol::Waveform::Mixed, 300}};
  const std::string scenario =
      testhost::WriteScenario("samples.txt",
                              "wait-clients 1\nburst 20\nsleep 300\nplay\nsleep 700\nstop\nplay\n"
                              "sleep 500\npause\n");
  ServerProcess server;
  StartServer(server,
              "--no-beacon --seed 424242 --initial-state paused --block-ms 100 "
              "--channel 0:S:1000:sine --channel 4:N:250:noise --channel 9:M:3000:mixed "
              "--scenario \"" +
                  scenario + "\"");
  // Sample counts per channel when the play state changes.
  std::vector<std::map<LONG, size_t>> marks;
  sink().onCall = [&](const SinkCall& c) {
    if (c.kind == K::Playing || c.kind == K::Stopped) {
      std::map<LONG, size_t> counts;
      for (const Channel& ch : channels) counts[ch.nId] = sink().samples[ch.nId].size();
      marks.push_back(counts);
    }
  };
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  ASSERT_TRUE(WaitFor(K::Paused, 2, 10000));
  ASSERT_EQ(3u, marks.size());  // play, stop, play
  for (const Channel& ch : channels) {
    SCOPED_TRACE(ch.nId);
    const std::vector<double>& got = sink().samples[ch.nId];
    EXPECT_EQ(20 * ch.nBlock, marks[0][ch.nId]);    // the burst, exactly
    EXPECT_GE(marks[1][ch.nId], 25 * ch.nBlock);    // and about 0.7 s of play
    EXPECT_EQ(marks[1][ch.nId], marks[2][ch.nId]);  // nothing while stopped
    EXPECT_GE(got.size() - marks[2][ch.nId], 3 * ch.nBlock);
    EXPECT_EQ(0u, got.size() % ch.nBlock);
    protocol::SignalParams params{424242, uint32_t(ch.nId), ch.dRate, ch.waveform};
    auto expectSame = [&](size_t from, size_t to, uint64_t firstIndex) {
      std::vector<double> want(to - from);
      protocol::FillSynthetic(params, firstIndex, want.data(), want.size());
      ASSERT_EQ(0, memcmp(want.data(), got.data() + from, want.size() * sizeof(double)))
          << "samples " << from << " to " << to;
    };
    expectSame(0, marks[1][ch.nId], 0);
    expectSame(marks[2][ch.nId], got.size(), 0);  // the stop rewound the source
  }
  // Sinks may read the samples as doubles: the pointer stays 8-aligned on every path (the copy
  // of a block that is not aligned is tested in receive_queue_test.cpp).
  EXPECT_EQ(0u, sink().nMisalignedBlocks);
}

// A paused server sends heartbeats only; the connection lives on past the silence timeout.
TEST_F(Stream, PausedServerStaysConnected) {
  ServerProcess server;
  StartServer(server, "--name Idle --no-beacon --initial-state paused");
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  ASSERT_TRUE(WaitFor(K::Paused));
  PumpFor(6500);
  EXPECT_EQ(0u, sink().Count(K::Disconnected));
  EXPECT_EQ(0u, sink().nDataCalls);
  EXPECT_EQ(0, client->IsDisconnected());
}

}  // namespace

// The session interface: block times, units, events and the end of a connection, in order with
// the IDataClientSink calls they belong to; a host that knows only IDataClientSink, and a server
// of version 1.0.
#include "tests/wine/component/ComponentTest.h"

#include <algorithm>
#include <functional>

#include "protocol/FrameEncoder.h"

namespace {

using testhost::FakeServer;
using testhost::PumpFor;
using testhost::PumpUntil;
using testhost::RecordingSessionSink;
using testhost::ServerProcess;
using testhost::SinkCall;
using K = SinkCall::Kind;

constexpr int64_t kT0 = 1766650000000000000;  // some instant of December 2025, in ns

// The component's receive chunk (Connection.cpp): the first chunk holds the stream from its first
// byte, and the receiving thread moves to the next one only from a full chunk, so chunk
// boundaries lie at multiples of this in the stream.
constexpr size_t kChunkBytes = 4 * 1024 * 1024;

std::vector<uint8_t> Hello(uint16_t minor = protocol::kVersionMinor) {
  std::vector<uint8_t> bytes;
  protocol::EncodeServerHello(bytes, "Session", protocol::kVersionMajor, minor);
  return bytes;
}

void Block(std::vector<uint8_t>& bytes, int32_t nId, double dFirst, uint32_t nCount = 4) {
  std::vector<double> samples(nCount);
  for (uint32_t i = 0; i < nCount; ++i) samples[i] = dFirst + i;
  protocol::EncodeDataBlock(bytes, nId, samples.data(), nCount);
}

// Untimed data blocks of channel nId until the stream is nSize bytes long (a multiple of 8, and
// not 8 or 16 bytes past its size now).
void FillTo(std::vector<uint8_t>& bytes, int32_t nId, size_t nSize) {
  const size_t kMaxBlock = protocol::DataBlockFrameSize(protocol::kMaxSamplesPerBlock);
  while (bytes.size() < nSize) {
    size_t left = nSize - bytes.size();
    size_t frame = left <= kMaxBlock ? left : (left >= kMaxBlock + 24 ? kMaxBlock : left - 24);
    Block(bytes, nId, -1.0, uint32_t((frame - protocol::kDataBlockSamplesOffset) / 8));
  }
}

// The component with a session sink that logs into the same list as its IDataClientSink.
class Session : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    sink().bLogData = true;
    sink().bKeepSamples = false;
    m_pSession = testhost::QuerySession(client.Get());
    ASSERT_NE(nullptr, m_pSession);
    ASSERT_EQ(S_OK, m_pSession->AddSessionSink(&m_sessionSink, client.dwContext));
  }
  void TearDown() override {
    if (m_pSession != nullptr) {
      m_pSession->RemoveSessionSink(&m_sessionSink);
      m_pSession->Release();
    }
    ComponentTest::TearDown();
  }
  // Connects to `server` and pumps until the connection has ended (or Disconnect after
  // `disconnectAfter` of pumping when it is nonzero).
  void RunConnection(FakeServer& server, DWORD disconnectAfterMs = 0) {
    ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
    if (disconnectAfterMs != 0) {
      ASSERT_TRUE(WaitFor(K::ConnectResult));
      PumpFor(disconnectAfterMs);
      client->Disconnect();
    }
    ASSERT_TRUE(WaitFor(K::Disconnected, 1, 10000)) << testhost::Describe(sink().calls);
  }
  const SinkCall& Call(size_t i) { return sink().calls.at(i); }

  IDataClientSession* m_pSession = nullptr;
  RecordingSessionSink m_sessionSink{client.sink};
};

// One scripted 1.1 stream, heard by a session sink and by a host without one.
std::vector<uint8_t> ScriptedSession() {
  std::vector<uint8_t> b = Hello();
  protocol::EncodeChannelAdded(b, 3, "Three", 100);
  protocol::EncodeChannelUnit(b, 3, "uV");
  protocol::EncodePlayState(b, protocol::PlayState::Playing);
  protocol::EncodeBlockTime(b, 0, kT0);
  Block(b, 3, 10);
  protocol::EncodeEvent(b, kT0 + 5, protocol::kNoDuration, 0, false, "Stimulus A");
  protocol::EncodeBlockTime(b, 4, kT0 + 40000000);
  protocol::EncodeHeartbeat(b);  // between a time and its block: the time is forgotten
  Block(b, 3, 20);
  protocol::EncodeBlockTime(b, 8, kT0 + 80000000);
  Block(b, 3, 30, 2);
  protocol::EncodeEvent(b, kT0 + 90000000, 250000000, 3, true, "Eyes closed \xC3\xA9");
  protocol::EncodeBlockTime(b, 10, kT0 + 100000000);  // no block follows
  protocol::EncodeConnectionEnd(b, protocol::ConnectionEndReason::Dropped, "dropped by scenario");
  return b;
}

TEST_F(Session, ReportsComeInStreamOrderEachTimeRightBeforeItsBlock) {
  uint16_t nHelloMinor = 0;
  FakeServer server([&](SOCKET s) {
    FakeServer::ReadClientHello(s, &nHelloMinor);
    FakeServer::SendBytes(s, ScriptedSession());
  });
  std::string strAddressAtConnect;  // GetConnectionInfo's from inside OnConnectResult
  sink().onCall = [&](const SinkCall& call) {
    DWORD dwVersion = 0;
    char szAddress[32] = "";
    if (call.kind == K::ConnectResult &&
        m_pSession->GetConnectionInfo(&dwVersion, szAddress, sizeof szAddress) == S_OK)
      strAddressAtConnect = szAddress;
  };
  RunConnection(server);
  EXPECT_EQ(1, nHelloMinor);
  EXPECT_EQ(server.Address(), strAddressAtConnect);
  const std::vector<K> expected = {
      K::ConnectResult, K::ChannelAdded,  K::ChannelUnit, K::Playing,   K::BlockTime,
      K::ChannelData,   K::Event,         K::ChannelData, K::BlockTime, K::ChannelData,
      K::Event,         K::ConnectionEnd, K::Disconnected};
  ASSERT_EQ(expected, sink().ConnectionKinds()) << testhost::Describe(sink().calls);
  EXPECT_EQ(3, Call(2).nId);
  EXPECT_EQ("uV", Call(2).strName);
  struct Timed {
    size_t i;
    uint64_t nIndex;
    int64_t nTimeNs;
    ULONG nCount;
    double dFirst;
  } timed[] = {{4, 0, kT0, 4, 10}, {8, 8, kT0 + 80000000, 2, 30}};
  for (const Timed& t : timed) {
    SCOPED_TRACE(t.i);
    EXPECT_EQ(3, Call(t.i).nId);
    EXPECT_EQ(t.nIndex, Call(t.i).nFirstIndex);
    EXPECT_EQ(t.nTimeNs, Call(t.i).nTimeNs);
    EXPECT_EQ(t.nCount, Call(t.i).nCount);
    EXPECT_EQ(t.nCount, Call(t.i + 1).nCount);  // the block right after it is that block
    EXPECT_EQ(t.dFirst, Call(t.i + 1).dRate);
  }
  EXPECT_EQ(20.0, Call(7).dRate);  // the block whose time was forgotten

  const SinkCall& session = Call(6);
  EXPECT_EQ(kT0 + 5, session.nTimeNs);
  EXPECT_EQ(-1, session.nDurationNs);
  EXPECT_FALSE(session.bHasChannel);
  EXPECT_EQ("Stimulus A", session.strName);
  const SinkCall& channel = Call(10);
  EXPECT_EQ(250000000, channel.nDurationNs);
  EXPECT_TRUE(channel.bHasChannel);
  EXPECT_EQ(3, channel.nId);
  EXPECT_EQ("Eyes closed \xC3\xA9", channel.strName);

  const SinkCall& end = Call(11);
  EXPECT_EQ(HRESULT_FROM_WIN32(WSAECONNRESET), end.hr);  // the server's close
  EXPECT_EQ(ULONG{DCSR_DROPPED}, end.nReason);
  EXPECT_EQ("dropped by scenario", end.strName);
}

// A program built on IDataClientSink alone gets from a 1.1 server exactly what it got before.
class PlainHost : public ComponentTest {};

TEST_F(PlainHost, SeesTheStreamOfA11ServerAsBefore) {
  sink().bLogData = true;
  FakeServer server([&](SOCKET s) {
    FakeServer::ReadClientHello(s);
    FakeServer::SendBytes(s, ScriptedSession());
  });
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  ASSERT_TRUE(WaitFor(K::Disconnected));
  const std::vector<K> expected = {K::ConnectResult, K::ChannelAdded, K::Playing,
                                   K::ChannelData,   K::ChannelData,  K::ChannelData,
                                   K::Disconnected};
  EXPECT_EQ(expected, sink().ConnectionKinds()) << testhost::Describe(sink().calls);
  EXPECT_EQ((std::vector<double>{10, 11, 12, 13, 20, 21, 22, 23, 30, 31}), sink().samples[3]);
}

// However the BlockTime and its block fall into the receive chunks and receives, the time comes
// right before that block, and only before it.
TEST_F(Session, ABlockTimeWaitsForItsBlockAcrossChunksAndReceives) {
  struct Case {
    const char* what;
    size_t nTimeAt;  // stream offset of the BlockTime frame
    bool bPause;     // the block is sent 300 ms after its time
  } cases[] = {
      {"time ends the chunk, block starts the next", kChunkBytes - 24, false},
      {"time across the boundary", kChunkBytes - 8, false},
      {"block across the boundary", kChunkBytes - 40, false},
      {"block in a later receive", 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink().Reset();
    FakeServer server([&](SOCKET s) {
      FakeServer::ReadClientHello(s);
      std::vector<uint8_t> b = Hello();
      protocol::EncodeChannelAdded(b, 7, "Seven", 1000);
      FillTo(b, 7, c.nTimeAt);
      protocol::EncodeBlockTime(b, 123456, kT0 + 7);
      if (c.bPause) {
        FakeServer::SendBytes(s, b);
        b.clear();
        Sleep(300);
      }
      Block(b, 7, 1000, 5);
      Block(b, 7, 2000, 3);  // untimed
      FakeServer::SendBytes(s, b);
    });
    RunConnection(server);
    const std::vector<SinkCall>& calls = sink().calls;
    auto time = std::find_if(calls.begin(), calls.end(),
                             [](const SinkCall& call) { return call.kind == K::BlockTime; });
    ASSERT_NE(calls.end(), time) << testhost::Describe(calls);
    EXPECT_EQ(1u, sink().Count(K::BlockTime));
    EXPECT_EQ(123456u, time->nFirstIndex);
    EXPECT_EQ(kT0 + 7, time->nTimeNs);
    EXPECT_EQ(5u, time->nCount);
    ASSERT_LT(time + 2, calls.end());
    EXPECT_EQ(K::ChannelData, time[1].kind);
    EXPECT_EQ(1000.0, time[1].dRate);
    EXPECT_EQ(2000.0, time[2].dRate);
  }
}

// OnConnectionEnd comes once, right before OnDisconnected, with the component's code for the end
// and what the server said; the connection's info is there until OnDisconnected returns.
TEST_F(Session, TheEndOfAConnectionSaysWhy) {
  auto withEnd = [](uint16_t nReason, const char* pszText) {
    return [=](SOCKET s) {
      FakeServer::ReadClientHello(s);
      std::vector<uint8_t> b = Hello();
      protocol::EncodeConnectionEnd(b, protocol::ConnectionEndReason(nReason), pszText);
      FakeServer::SendBytes(s, b);
    };
  };
  struct Case {
    const char* what;
    std::function<void(SOCKET)> serve;
    DWORD dwDisconnectAfterMs;
    HRESULT hr;
    ULONG nReason;
    const char* pszText;
  } cases[] = {
      {"Disconnect",
       [](SOCKET s) {
         FakeServer::ReadClientHello(s);
         FakeServer::SendBytes(s, Hello());
         FakeServer::WaitForClose(s, 5000);
       },
       300, S_OK, DCSR_NONE, ""},
      {"a server that says it is shutting down", withEnd(1, "shutting down"), 0,
       HRESULT_FROM_WIN32(WSAECONNRESET), DCSR_SHUTTING_DOWN, "shutting down"},
      {"a reason this version does not know", withEnd(300, "new"), 0,
       HRESULT_FROM_WIN32(WSAECONNRESET), 300, "new"},
      {"a server that closes without a word",
       [](SOCKET s) {
         FakeServer::ReadClientHello(s);
         FakeServer::SendBytes(s, Hello());
       },
       0, HRESULT_FROM_WIN32(WSAECONNRESET), DCSR_NONE, ""},
      {"a server that vanishes",
       [](SOCKET s) {
         FakeServer::ReadClientHello(s);
         FakeServer::SendBytes(s, Hello());
         Sleep(200);
         FakeServer::Reset(s);
       },
       0, HRESULT_FROM_WIN32(WSAECONNRESET), DCSR_NONE, ""},
      {"a malformed frame after the reason",
       [](SOCKET s) {
         FakeServer::ReadClientHello(s);
         std::vector<uint8_t> b = Hello();
         protocol::EncodeConnectionEnd(b, protocol::ConnectionEndReason::ClientTooSlow, "slow");
         b.resize(b.size() + 16, 0xEE);
         FakeServer::SendBytes(s, b);
         FakeServer::WaitForClose(s, 5000);
       },
       0, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), DCSR_CLIENT_TOO_SLOW, "slow"},
      {"a server gone silent",
       [](SOCKET s) {
         FakeServer::ReadClientHello(s);
         FakeServer::SendBytes(s, Hello());
         FakeServer::WaitForClose(s, 8000);
       },
       0, HRESULT_FROM_WIN32(WSAETIMEDOUT), DCSR_NONE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink().Reset();
    FakeServer server(c.serve);
    std::vector<std::string> addresses;  // GetConnectionInfo's during the end's two calls
    sink().onCall = [&](const SinkCall& call) {
      if (call.kind != K::ConnectionEnd && call.kind != K::Disconnected) return;
      DWORD dwVersion = 0;
      char szAddress[32] = "x";
      EXPECT_EQ(S_OK, m_pSession->GetConnectionInfo(&dwVersion, szAddress, sizeof szAddress));
      EXPECT_EQ(0x01010000u, dwVersion);
      addresses.push_back(szAddress);
    };
    RunConnection(server, c.dwDisconnectAfterMs);
    sink().onCall = nullptr;
    ASSERT_EQ((std::vector<K>{K::ConnectResult, K::ConnectionEnd, K::Disconnected}),
              sink().ConnectionKinds())
        << testhost::Describe(sink().calls);
    const SinkCall& end = *sink().Last(K::ConnectionEnd);
    EXPECT_EQ(c.hr, end.hr);
    EXPECT_EQ(c.nReason, end.nReason);
    EXPECT_EQ(c.pszText, end.strName);
    EXPECT_EQ(std::vector<std::string>(2, server.Address()), addresses);

    DWORD dwVersion = 7;
    char szAddress[32] = "x";
    EXPECT_EQ(S_FALSE, m_pSession->GetConnectionInfo(&dwVersion, szAddress, sizeof szAddress));
    EXPECT_EQ(0u, dwVersion);
    EXPECT_STREQ("", szAddress);
  }
}

// A 1.0 server sends none of the new frames: the session sink hears only the end.
TEST_F(Session, AServerOfVersion10WorksAndGivesNoTimes) {
  FakeServer server([](SOCKET s) {
    FakeServer::ReadClientHello(s);
    std::vector<uint8_t> b = Hello(0);
    protocol::EncodeChannelAdded(b, 1, "One", 100);
    protocol::EncodePlayState(b, protocol::PlayState::Playing);
    Block(b, 1, 5);
    Block(b, 1, 9);
    FakeServer::SendBytes(s, b);
    FakeServer::WaitForClose(s, 5000);
  });
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  ASSERT_TRUE(PumpUntil([&] { return sink().nDataCalls == 2; }, 5000));
  DWORD dwVersion = 0;
  char szAddress[32];
  EXPECT_EQ(S_OK, m_pSession->GetConnectionInfo(&dwVersion, szAddress, sizeof szAddress));
  EXPECT_EQ(0x01000000u, dwVersion);
  EXPECT_EQ(server.Address(), szAddress);
  client->Disconnect();
  EXPECT_EQ((std::vector<K>{K::ConnectResult, K::ChannelAdded, K::Playing, K::ChannelData,
                            K::ChannelData, K::ConnectionEnd, K::Disconnected}),
            sink().ConnectionKinds())
      << testhost::Describe(sink().calls);
  EXPECT_EQ(S_OK, sink().Last(K::ConnectionEnd)->hr);
}

TEST_F(Session, ConnectionInfoIsCutToTheBufferAndChecksItsPointers) {
  FakeServer server([](SOCKET s) {
    FakeServer::ReadClientHello(s);
    FakeServer::SendBytes(s, Hello());
    FakeServer::WaitForClose(s, 5000);
  });
  DWORD dwVersion = 0;
  char szAddress[64];
  EXPECT_EQ(S_FALSE, m_pSession->GetConnectionInfo(&dwVersion, szAddress, sizeof szAddress));
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  ASSERT_TRUE(WaitFor(K::ConnectResult));
  const std::string full = server.Address();
  for (ULONG cch : {1ul, 5ul, ULONG(full.size()), ULONG(full.size() + 1), 64ul}) {
    SCOPED_TRACE(cch);
    memset(szAddress, '#', sizeof szAddress);
    EXPECT_EQ(S_OK, m_pSession->GetConnectionInfo(&dwVersion, szAddress, cch));
    EXPECT_EQ(full.substr(0, cch - 1), szAddress);
    if (cch < sizeof szAddress) {
      EXPECT_EQ('#', szAddress[cch]) << "wrote past the buffer";
    }
  }
  EXPECT_EQ(E_POINTER, m_pSession->GetConnectionInfo(nullptr, szAddress, sizeof szAddress));
  EXPECT_EQ(E_POINTER, m_pSession->GetConnectionInfo(&dwVersion, nullptr, 8));
  client->Disconnect();
}

// A session sink may end the connection, or the component's work, from inside its calls.
TEST_F(Session, ASessionSinkMayDisconnectOrUninitializeFromInsideItsCall) {
  struct Case {
    const char* what;
    bool bUninitialize;
    std::vector<K> expected;
  } cases[] = {
      {"Disconnect",
       false,
       {K::ConnectResult, K::ChannelAdded, K::BlockTime, K::ConnectionEnd, K::Disconnected}},
      {"Uninitialize", true, {K::ConnectResult, K::ChannelAdded, K::BlockTime}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink().Reset();
    FakeServer server([](SOCKET s) {
      FakeServer::ReadClientHello(s);
      std::vector<uint8_t> b = Hello();
      protocol::EncodeChannelAdded(b, 2, "Two", 100);
      protocol::EncodeBlockTime(b, 0, kT0);
      Block(b, 2, 1);
      protocol::EncodeEvent(b, kT0, protocol::kNoDuration, 0, false, "never heard");
      FakeServer::SendBytes(s, b);
      FakeServer::WaitForClose(s, 5000);
    });
    sink().onCall = [&](const SinkCall& call) {
      if (call.kind != K::BlockTime) return;
      if (c.bUninitialize)
        client->Uninitialize();
      else
        client->Disconnect();
    };
    ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
    ASSERT_TRUE(PumpUntil([&] { return sink().Count(K::BlockTime) == 1; }, 5000));
    PumpFor(300);
    sink().onCall = nullptr;
    EXPECT_EQ(c.expected, sink().ConnectionKinds()) << testhost::Describe(sink().calls);
    EXPECT_NE(0, client->IsDisconnected());
    if (c.bUninitialize) {
      // The session sink went with the rest: a new Initialize starts with no sinks at all.
      ASSERT_EQ(S_OK, client->Initialize());
      ASSERT_EQ(S_OK, client->AddSink(&sink(), client.dwContext));
    }
  }
}

// The real data server: a unit after each announcement, a time before every block that counts
// the channel's samples and follows its schedule, and the reason of every close it makes.
TEST_F(Session, TheDataServerTimesEveryBlockAndSaysWhyItCloses) {
  struct Case {
    const char* step;
    ULONG nReason;
  } cases[] = {{"drop", DCSR_DROPPED}, {"quit", DCSR_SHUTTING_DOWN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    sink().Reset();
    const std::string scenario = testhost::WriteScenario(
        "session.txt", std::string("wait-clients 1\nplay\nsleep 300\nevent \"Stimulus A\"\n"
                                   "event 1 \"About one\"\nsleep 300\n") +
                           c.step + "\n");
    ServerProcess server;
    StartServer(server,
                "--name Timed --no-beacon --initial-state stopped --channel 0:Zero:1000 "
                "--channel 1:One:256 --scenario \"" +
                    scenario + "\"");
    ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
    ASSERT_TRUE(WaitFor(K::Disconnected, 1, 10000)) << testhost::Describe(sink().calls);
    const std::vector<SinkCall>& calls = sink().calls;
    ASSERT_GE(calls.size(), 5u);
    std::vector<K> kinds = sink().ConnectionKinds();
    kinds.resize(5);
    EXPECT_EQ((std::vector<K>{K::ConnectResult, K::ChannelAdded, K::ChannelUnit, K::ChannelAdded,
                              K::ChannelUnit}),
              kinds);
    EXPECT_EQ("V", calls[2].strName);
    EXPECT_EQ("V", calls[4].strName);

    // Per channel: the index and time of the next block, as the previous ones predict.
    const double rates[2] = {1000, 256};
    uint64_t next[2] = {0, 0};
    int64_t first[2] = {0, 0};
    size_t nBlocks = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].kind != K::ChannelData) continue;
      ++nBlocks;
      ASSERT_GT(i, 0u);
      const SinkCall& time = calls[i - 1];
      ASSERT_EQ(K::BlockTime, time.kind) << "block " << i << " without its time";
      const LONG nId = calls[i].nId;
      ASSERT_TRUE(nId == 0 || nId == 1);
      EXPECT_EQ(nId, time.nId);
      EXPECT_EQ(calls[i].nCount, time.nCount);
      EXPECT_EQ(next[nId], time.nFirstIndex);
      if (next[nId] == 0) first[nId] = time.nTimeNs;
      // The server's schedule: sample n of a channel is taken n / rate after its first.
      const double dExpectedNs = first[nId] + time.nFirstIndex / rates[nId] * 1e9;
      EXPECT_NEAR(dExpectedNs, double(time.nTimeNs), 1e6) << "block " << i;
      next[nId] += calls[i].nCount;
    }
    EXPECT_GE(nBlocks, 4u);
    // The server's clock is this machine's: its times are of today, not of some other epoch.
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const int64_t nNowNs =
        ((int64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - 116444736000000000LL) * 100;
    EXPECT_NEAR(double(nNowNs), double(first[0]), 60e9);

    std::vector<const SinkCall*> events;
    for (const SinkCall& call : calls)
      if (call.kind == K::Event) events.push_back(&call);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("Stimulus A", events[0]->strName);
    EXPECT_FALSE(events[0]->bHasChannel);
    EXPECT_EQ("About one", events[1]->strName);
    EXPECT_TRUE(events[1]->bHasChannel);
    EXPECT_EQ(1, events[1]->nId);
    EXPECT_EQ(-1, events[1]->nDurationNs);
    EXPECT_LE(first[0], events[0]->nTimeNs);  // after the first block of the play

    const SinkCall& end = *sink().Last(K::ConnectionEnd);
    EXPECT_EQ(K::ConnectionEnd, calls[calls.size() - 2].kind);
    EXPECT_EQ(c.nReason, end.nReason);
    EXPECT_LT(end.hr, 0);
  }
}

}  // namespace

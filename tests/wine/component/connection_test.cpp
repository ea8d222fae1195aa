// Connections: by address, the failures of an attempt, every end of a connection, and sinks that
// re-enter the component from inside their calls.
#include "tests/wine/component/ComponentTest.h"

#include "protocol/FrameEncoder.h"

namespace {

using testhost::FakeServer;
using testhost::PumpFor;
using testhost::PumpUntil;
using testhost::ServerProcess;
using testhost::SinkCall;
using K = SinkCall::Kind;

class Connection : public ComponentTest {};

// A loopback port with nobody listening on it.
uint16_t ClosedPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int cb = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &cb);
  closesocket(s);
  return ntohs(addr.sin_port);
}

std::vector<uint8_t> Hello(const char* pszName = "Fake", uint16_t major = protocol::kVersionMajor) {
  std::vector<uint8_t> bytes;
  protocol::EncodeServerHello(bytes, pszName, major);
  return bytes;
}

TEST_F(Connection, ByHostAndPortReportsNameChannelsThenPlayState) {
  ServerProcess server;
  StartServer(server, "--name Beta --no-beacon --channels 3 --rate 500");
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    sink().Reset();
    EXPECT_NE(0, client->IsDisconnected());
    ASSERT_EQ(S_OK, client->Connect((host + ":" + std::to_string(server.Port())).c_str()));
    EXPECT_EQ(0, client->IsDisconnected());  // connecting
    ASSERT_TRUE(WaitFor(K::Playing));
    EXPECT_EQ(0, client->IsDisconnected());  // connected
    const std::vector<K> expected = {K::ConnectResult, K::ChannelAdded, K::ChannelAdded,
                                     K::ChannelAdded, K::Playing};
    EXPECT_EQ(expected, sink().ConnectionKinds());
    EXPECT_EQ("Beta", sink().calls[0].strName);
    EXPECT_EQ(S_OK, sink().calls[0].hr);
    EXPECT_EQ("Channel 1", sink().calls[1].strName);
    EXPECT_EQ(0, sink().calls[1].nId);
    EXPECT_EQ(500.0, sink().calls[1].dRate);
    EXPECT_EQ(2, sink().calls[3].nId);
    ASSERT_TRUE(PumpUntil([&] { return sink().nDataCalls > 0; }, 3000));
    // A second Connect while connected is refused and reports nothing.
    EXPECT_TRUE(FAILED(client->Connect(server.Address().c_str())));

    ASSERT_EQ(S_OK, client->Disconnect());
    EXPECT_EQ(1u, sink().Count(K::Disconnected));  // from inside Disconnect
    EXPECT_NE(0, client->IsDisconnected());
    const uint64_t nData = sink().nDataCalls;
    const size_t nCalls = sink().calls.size();
    PumpFor(600);
    EXPECT_EQ(nData, sink().nDataCalls);
    EXPECT_EQ(nCalls, sink().calls.size());
    EXPECT_EQ(0u, sink().nBadDataCalls);
    // Sinks may read the samples as doubles: the pointer stays 8-aligned on every path (the copy
    // of a block that is not aligned is tested in receive_queue_test.cpp).
    EXPECT_EQ(0u, sink().nMisalignedBlocks);
  }
}

// Each attempt ends in exactly one negative OnConnectResult with the name as given, and no
// OnDisconnected: there was no connection.
TEST_F(Connection, FailedAttemptsReportNegativeResults) {
  FakeServer closesAtOnce([](SOCKET s) { FakeServer::ReadClientHello(s); });
  FakeServer answersGarbage([](SOCKET s) {
    FakeServer::ReadClientHello(s);
    FakeServer::SendBytes(s, std::vector<uint8_t>(64, 0xEE));
    FakeServer::WaitForClose(s, 3000);
  });
  FakeServer wrongFirstFrame([](SOCKET s) {
    FakeServer::ReadClientHello(s);
    std::vector<uint8_t> bytes;
    protocol::EncodeHeartbeat(bytes);
    FakeServer::SendBytes(s, bytes);
    FakeServer::WaitForClose(s, 3000);
  });
  FakeServer otherMajor([](SOCKET s) {
    FakeServer::ReadClientHello(s);
    FakeServer::SendBytes(s, Hello("Future", protocol::kVersionMajor + 1));
    FakeServer::WaitForClose(s, 3000);
  });
  FakeServer neverAnswers([](SOCKET s) { FakeServer::WaitForClose(s, 8000); });

  const HRESULT kAnyFailure = E_FAIL;
  struct Case {
    std::string name;
    HRESULT hr;  // kAnyFailure: any negative value
  } cases[] = {
      {"127.0.0.1:" + std::to_string(ClosedPort()), HRESULT_FROM_WIN32(WSAECONNREFUSED)},
      {"no-such-host.invalid:4000", kAnyFailure},
      {"Not Announced", HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND)},
      {"127.0.0.1:0", E_INVALIDARG},
      {"127.0.0.1:99999", E_INVALIDARG},
      {closesAtOnce.Address(), kAnyFailure},
      {answersGarbage.Address(), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {wrongFirstFrame.Address(), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {otherMajor.Address(), HRESULT_FROM_WIN32(ERROR_REVISION_MISMATCH)},
      {neverAnswers.Address(), HRESULT_FROM_WIN32(WSAETIMEDOUT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink().Reset();
    const DWORD dwStart = GetTickCount();
    ASSERT_EQ(S_OK, client->Connect(c.name.c_str()));
    EXPECT_TRUE(sink().calls.empty());  // reported from the message loop, not from Connect
    ASSERT_TRUE(WaitFor(K::ConnectResult, 1, 8000));
    const SinkCall& result = *sink().Last(K::ConnectResult);
    EXPECT_EQ(c.name, result.strName);
    EXPECT_LT(result.hr, 0);
    if (c.hr != kAnyFailure) {
      EXPECT_EQ(c.hr, result.hr);
    }
    EXPECT_NE(0, client->IsDisconnected());
    if (c.hr == HRESULT_FROM_WIN32(WSAETIMEDOUT)) {
      EXPECT_GE(GetTickCount() - dwStart, 4500u);
    }
    PumpFor(200);
    EXPECT_EQ(1u, sink().calls.size());
  }
}

// After the hand-shake every broken stream ends the connection with one OnDisconnected.
TEST_F(Connection, MalformedFrameEndsTheConnection) {
  auto frames = [](std::function<void(std::vector<uint8_t>&)> add) {
    std::vector<uint8_t> bytes;
    add(bytes);
    return bytes;
  };
  const double samples[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"garbage", std::vector<uint8_t>(40, 0xAB)},
      {"frame type 0", {16, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"length beyond the limit", {0, 0, 0, 0x40, 7, 0, 0, 0}},
      {"data of a channel never announced",
       frames([&](auto& b) { protocol::EncodeDataBlock(b, 5, samples, 4); })},
      {"channel announced twice",
       frames([](auto& b) { protocol::EncodeChannelAdded(b, 3, "again", 10); })},
      {"rename of an unknown channel",
       frames([](auto& b) { protocol::EncodeChannelRenamed(b, 8, "who"); })},
      {"a second hello", Hello("Again")},
      {"nonzero padding", frames([](auto& b) {
         protocol::EncodeChannelRenamed(b, 3, "x");
         b.back() = 1;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink().Reset();
    FakeServer server([&](SOCKET s) {
      FakeServer::ReadClientHello(s);
      std::vector<uint8_t> bytes = Hello();
      protocol::EncodeChannelAdded(bytes, 3, "Three", 100);
      protocol::EncodeDataBlock(bytes, 3, samples, 4);
      bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
      protocol::EncodeDataBlock(bytes, 3, samples, 4);  // never delivered
      FakeServer::SendBytes(s, bytes);
      FakeServer::WaitForClose(s, 5000);
    });
    ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
    ASSERT_TRUE(WaitFor(K::Disconnected));
    EXPECT_EQ((std::vector<K>{K::ConnectResult, K::ChannelAdded, K::Disconnected}),
              sink().ConnectionKinds());
    EXPECT_EQ(1u, sink().nDataCalls);
    EXPECT_NE(0, client->IsDisconnected());
  }
}

// Frames the server sent before closing all arrive before OnDisconnected; a frame cut short by
// the close is not delivered.
TEST_F(Connection, ServerCloseDeliversWhatWasSentThenDisconnects) {
  FakeServer server([](SOCKET s) {
    FakeServer::ReadClientHello(s);
    std::vector<uint8_t> bytes = Hello("Closer");
    protocol::EncodeChannelAdded(bytes, 0, "Zero", 100);
    protocol::EncodePlayState(bytes, protocol::PlayState::Paused);
    protocol::EncodeRawFrame(bytes, 200, nullptr, 0);  // a newer minor version's frame: skipped
    protocol::EncodeChannelRenamed(bytes, 0, "Last words");
    bytes.resize(bytes.size() + 4, 0);  // the start of a header
    FakeServer::SendBytes(s, bytes);
  });
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  ASSERT_TRUE(WaitFor(K::Disconnected));
  EXPECT_EQ((std::vector<K>{K::ConnectResult, K::ChannelAdded, K::Paused, K::ChannelNameChanged,
                            K::Disconnected}),
            sink().ConnectionKinds());
  EXPECT_EQ("Last words", sink().Last(K::ChannelNameChanged)->strName);
}

TEST_F(Connection, KilledServerGivesOneDisconnected) {
  ServerProcess server;
  StartServer(server, "--name Doomed --no-beacon --block-ms 20");
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  ASSERT_TRUE(PumpUntil([&] { return sink().nDataCalls > 20; }, 5000));
  server.Kill();
  // Usually the reset arrives at once. Under Wine the killed server's socket sometimes lingers
  // in the wineserver, still open: then only the silence timeout (5 s) notices.
  ASSERT_TRUE(WaitFor(K::Disconnected, 1, 8000));
  PumpFor(300);
  EXPECT_EQ(1u, sink().Count(K::Disconnected));
  EXPECT_EQ(K::Disconnected, sink().calls.back().kind);
  EXPECT_NE(0, client->IsDisconnected());
}

// A server that answers the hand-shake and then sends nothing, not even heartbeats, is dead.
TEST_F(Connection, SilenceBeyondTheTimeoutEndsTheConnection) {
  FakeServer server([](SOCKET s) {
    FakeServer::ReadClientHello(s);
    FakeServer::SendBytes(s, Hello("Mute"));
    FakeServer::WaitForClose(s, 10000);
  });
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  ASSERT_TRUE(WaitFor(K::ConnectResult));
  const DWORD dwConnected = GetTickCount();
  ASSERT_TRUE(WaitFor(K::Disconnected, 1, 8000));
  EXPECT_GE(GetTickCount() - dwConnected, 4800u);
}

TEST_F(Connection, DisconnectDuringTheAttemptEndsIt) {
  FakeServer server([](SOCKET s) { FakeServer::WaitForClose(s, 8000); });
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  PumpFor(200);
  EXPECT_EQ(0, client->IsDisconnected());
  ASSERT_EQ(S_OK, client->Disconnect());
  EXPECT_EQ((std::vector<K>{K::ConnectResult, K::Disconnected}), sink().ConnectionKinds());
  EXPECT_EQ(E_ABORT, sink().calls[0].hr);
  EXPECT_NE(0, client->IsDisconnected());
  PumpFor(5500);  // past the connect timeout: nothing more
  EXPECT_EQ(2u, sink().calls.size());
  EXPECT_EQ(S_FALSE, client->Disconnect());  // nothing to end
  EXPECT_EQ(2u, sink().calls.size());
}

class Reentry : public Connection {
 protected:
  void SetUp() override {
    Connection::SetUp();
    StartServer(server, "--name Re --no-beacon --channels 2 --block-ms 10");
  }
  void ConnectAndWait(std::function<bool()> done) {
    ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
    ASSERT_TRUE(PumpUntil(done, 5000));
  }
  ServerProcess server;
};

TEST_F(Reentry, DisconnectFromInsideOnChannelData) {
  bool bDone = false;
  sink().onCall = [&](const SinkCall& c) {
    if (c.kind == K::ChannelData && !bDone) {
      bDone = true;
      client->Disconnect();
    }
  };
  ConnectAndWait([&] { return bDone; });
  PumpFor(300);
  EXPECT_EQ(1u, sink().nDataCalls);
  EXPECT_EQ(1u, sink().Count(K::Disconnected));
  EXPECT_EQ(K::Disconnected, sink().calls.back().kind);
}

TEST_F(Reentry, ReconnectFromInsideOnDisconnected) {
  int nDisconnects = 0;
  sink().onCall = [&](const SinkCall& c) {
    if (c.kind == K::ChannelData && nDisconnects == 0) client->Disconnect();
    if (c.kind == K::Disconnected && ++nDisconnects == 1) {
      EXPECT_EQ(S_OK, client->Connect(server.Address().c_str()));
    }
  };
  ConnectAndWait([&] { return sink().Count(K::ConnectResult) == 2 && sink().nDataCalls > 5; });
  EXPECT_EQ(1, nDisconnects);
  EXPECT_EQ(0, client->IsDisconnected());
}

TEST_F(Reentry, SinkRemovedFromInsideACallGetsNoFurtherCall) {
  testhost::RecordingSink second;
  client->AddSink(&second, 1);
  // The first sink removes the second on the first channel; the second never hears of it.
  sink().onCall = [&](const SinkCall& c) {
    if (c.kind == K::ChannelAdded) client->RemoveSink(&second);
  };
  ConnectAndWait([&] { return sink().Count(K::ChannelAdded) == 2; });
  EXPECT_EQ((std::vector<K>{K::ConnectResult}), second.ConnectionKinds());
  // And a sink that removes itself hears nothing after that. Blocks may have come before this
  // handler was in place: count from here.
  const uint64_t nBefore = sink().nDataCalls;
  sink().onCall = [&](const SinkCall& c) {
    if (c.kind == K::ChannelData) client->RemoveSink(&sink());
  };
  ASSERT_TRUE(PumpUntil([&] { return sink().nDataCalls > nBefore; }, 5000));
  PumpFor(300);
  EXPECT_EQ(nBefore + 1, sink().nDataCalls);
}

TEST_F(Reentry, NoCallAfterRemoveSinkOrUninitialize) {
  ConnectAndWait([&] { return sink().nDataCalls > 3; });
  testhost::RecordingSink other;
  client->AddSink(&other, 1);
  client->RemoveSink(&sink());
  const size_t nCalls = sink().calls.size();
  const uint64_t nData = sink().nDataCalls;
  ASSERT_TRUE(PumpUntil([&] { return other.nDataCalls > 3; }, 3000));
  EXPECT_EQ(nCalls, sink().calls.size());
  EXPECT_EQ(nData, sink().nDataCalls);

  // Uninitialize while connected: not even OnDisconnected.
  client->Uninitialize();
  const size_t nOther = other.calls.size();
  const uint64_t nOtherData = other.nDataCalls;
  PumpFor(500);
  EXPECT_EQ(nOther, other.calls.size());
  EXPECT_EQ(nOtherData, other.nDataCalls);
  EXPECT_NE(0, client->IsDisconnected());
}

TEST_F(Reentry, UninitializeFromInsideOnChannelData) {
  sink().onCall = [&](const SinkCall& c) {
    if (c.kind == K::ChannelData) client->Uninitialize();
  };
  ConnectAndWait([&] { return sink().nDataCalls > 0; });
  PumpFor(300);
  EXPECT_EQ(1u, sink().nDataCalls);
  EXPECT_EQ(0u, sink().Count(K::Disconnected));
}

}  // namespace

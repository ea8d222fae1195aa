// Discovery: beacons of real data servers reach the sink as OnServerAdded and OnServerRemoved.
#include "tests/wine/component/ComponentTest.h"

#include "protocol/Beacon.h"

namespace {

using testhost::BeaconArgument;
using testhost::PumpFor;
using testhost::PumpUntil;
using testhost::ServerProcess;
using testhost::SinkCall;

class Discovery : public ComponentTest {};

size_t CallsNamed(const testhost::RecordingSink& sink, SinkCall::Kind kind,
                  const std::string& name) {
  size_t n = 0;
  for (const SinkCall& c : sink.calls) n += c.kind == kind && c.strName == name;
  return n;
}

TEST_F(Discovery, ServerIsAddedOnceAndRemovedByItsGoodbye) {
  ServerProcess server;
  StartServer(server, "--name Alpha --beacon-interval-ms 100 --duration 1.5 " + BeaconArgument());
  ASSERT_TRUE(WaitFor(SinkCall::ServerAdded));
  ASSERT_TRUE(server.WaitForExit(10000));
  const DWORD dwExit = GetTickCount();
  ASSERT_TRUE(WaitFor(SinkCall::ServerRemoved));
  // The goodbye removes it at once, long before missed beacons would.
  EXPECT_LT(GetTickCount() - dwExit, 1500u);
  EXPECT_EQ(1u, CallsNamed(sink(), SinkCall::ServerAdded, "Alpha"));  // after about 15 beacons
  EXPECT_EQ(1u, CallsNamed(sink(), SinkCall::ServerRemoved, "Alpha"));
}

// Killed, it sends no goodbye: it goes after three missed beacons of one second (3.5 s).
TEST_F(Discovery, SilentServerIsRemovedAfterMissedBeacons) {
  ServerProcess server;
  StartServer(server, "--name Quiet " + BeaconArgument());
  ASSERT_TRUE(WaitFor(SinkCall::ServerAdded));
  server.Kill();
  const DWORD dwKilled = GetTickCount();
  ASSERT_TRUE(WaitFor(SinkCall::ServerRemoved, 1, 8000));
  const DWORD dwElapsed = GetTickCount() - dwKilled;
  EXPECT_GE(dwElapsed, 2500u);
  EXPECT_LE(dwElapsed, 5000u);
  EXPECT_EQ("Quiet", sink().Last(SinkCall::ServerRemoved)->strName);
}

TEST_F(Discovery, ConnectByAnnouncedNameReachesThatServer) {
  ServerProcess server;
  StartServer(server, "--name \"Lab Rack 2\" --beacon-interval-ms 200 " + BeaconArgument());
  ASSERT_TRUE(WaitFor(SinkCall::ServerAdded));
  EXPECT_EQ("Lab Rack 2", sink().Last(SinkCall::ServerAdded)->strName);
  ASSERT_EQ(S_OK, client->Connect("Lab Rack 2"));
  ASSERT_TRUE(WaitFor(SinkCall::ConnectResult));
  EXPECT_EQ(S_OK, sink().Last(SinkCall::ConnectResult)->hr);
  EXPECT_EQ("Lab Rack 2", sink().Last(SinkCall::ConnectResult)->strName);
}

TEST_F(Discovery, SinkAddedLateHearsTheServersAlreadyKnown) {
  ServerProcess server;
  StartServer(server, "--name Early --beacon-interval-ms 100 " + BeaconArgument());
  testhost::RecordingSink late;
  ASSERT_TRUE(PumpUntil([&] { return sink().Count(SinkCall::ServerAdded) > 0; }, 5000));
  ASSERT_EQ(S_OK, client->AddSink(&late, 9));
  ASSERT_EQ(1u, late.calls.size());  // from inside AddSink
  EXPECT_EQ(SinkCall::ServerAdded, late.calls[0].kind);
  EXPECT_EQ("Early", late.calls[0].strName);
  EXPECT_EQ(9u, late.calls[0].dwContext);
  client->RemoveSink(&late);
}

// Invented names and broken datagrams from anyone on the network: the table stays bounded and
// nothing but well-formed beacons is believed.
TEST_F(Discovery, FloodOfSpoofedAndBrokenBeaconsIsBounded) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(testhost::UseOwnDiscoveryPort());
  auto sendDatagram = [&](const std::vector<uint8_t>& d) {
    sendto(s, reinterpret_cast<const char*>(d.data()), int(d.size()), 0,
           reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  const std::vector<std::vector<uint8_t>> broken = {
      {}, {0x44, 0x42, 0x43}, std::vector<uint8_t>(2000, 0x41), std::vector<uint8_t>(14, 0)};
  for (const auto& d : broken) sendDatagram(d);
  std::vector<uint8_t> otherMajor;
  protocol::EncodeBeacon(otherMajor, "FromTheFuture", 1000, false);
  otherMajor[4] = uint8_t(protocol::kVersionMajor + 1);
  sendDatagram(otherMajor);
  for (int i = 0; i < 500; ++i) {
    std::vector<uint8_t> beacon;
    protocol::EncodeBeacon(beacon, "spoof" + std::to_string(i), 1000, false);
    sendDatagram(beacon);
    if (i % 50 == 49) PumpFor(20);  // stay below the rate at which loopback drops datagrams
  }
  closesocket(s);
  PumpFor(500);
  const size_t nAdded = sink().Count(SinkCall::ServerAdded);
  EXPECT_GT(nAdded, 0u);
  EXPECT_LE(nAdded, 64u);
  for (const SinkCall& c : sink().calls) EXPECT_EQ(0u, c.strName.rfind("spoof", 0)) << c.strName;
  // Silent from now on, they all go, and the table has room again.
  ASSERT_TRUE(WaitFor(SinkCall::ServerRemoved, nAdded, 8000));
  ServerProcess server;
  StartServer(server, "--name AfterFlood --beacon-interval-ms 100 " + BeaconArgument());
  ASSERT_TRUE(PumpUntil(
      [&] { return CallsNamed(sink(), SinkCall::ServerAdded, "AfterFlood") == 1; }, 5000));
}

}  // namespace

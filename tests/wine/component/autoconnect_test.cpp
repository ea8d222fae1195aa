// Auto-connect: to the announced server, again after it restarts, never right after the user's
// own Disconnect.
#include "tests/wine/component/ComponentTest.h"

namespace {

using testhost::BeaconArgument;
using testhost::PumpFor;
using testhost::PumpUntil;
using testhost::ServerProcess;
using testhost::SinkCall;
using K = SinkCall::Kind;

class AutoConnect : public ComponentTest {
 protected:
  void StartAnnounced(ServerProcess& server) {
    StartServer(server, "--name Auto --beacon-interval-ms 200 " + BeaconArgument());
  }
  size_t Successes() const {
    size_t n = 0;
    for (const SinkCall& c : client.sink.calls) n += c.kind == K::ConnectResult && c.hr == S_OK;
    return n;
  }
};

TEST_F(AutoConnect, OffByDefaultAndOnConnectsToTheAnnouncedServer) {
  ServerProcess server;
  StartAnnounced(server);
  ASSERT_TRUE(WaitFor(K::ServerAdded));
  PumpFor(1000);
  EXPECT_EQ(0u, sink().Count(K::ConnectResult));
  ASSERT_EQ(S_OK, client->SetAutoConnect(1));
  ASSERT_TRUE(WaitFor(K::ConnectResult));
  EXPECT_EQ("Auto", sink().Last(K::ConnectResult)->strName);
  EXPECT_EQ(S_OK, sink().Last(K::ConnectResult)->hr);
  EXPECT_EQ(0, client->IsDisconnected());
}

TEST_F(AutoConnect, ReconnectsAfterTheServerRestarts) {
  ASSERT_EQ(S_OK, client->SetAutoConnect(1));
  {
    ServerProcess server;
    StartAnnounced(server);  // announced after auto-connect was switched on
    ASSERT_TRUE(PumpUntil([&] { return Successes() == 1; }, 5000));
    server.Kill();
    ASSERT_TRUE(WaitFor(K::Disconnected, 1, 8000));
  }
  PumpFor(1000);  // attempts at the old port fail meanwhile
  ServerProcess restarted;
  StartAnnounced(restarted);  // same name, new port
  ASSERT_TRUE(PumpUntil([&] { return Successes() == 2; }, 15000));
  EXPECT_EQ(0, client->IsDisconnected());
  for (const SinkCall& c : sink().calls)
    if (c.kind == K::ConnectResult) {
      EXPECT_EQ("Auto", c.strName);
    }
}

TEST_F(AutoConnect, StaysOffAfterUserDisconnectUntilAskedAgain) {
  ServerProcess server;
  StartAnnounced(server);
  ASSERT_EQ(S_OK, client->SetAutoConnect(1));
  ASSERT_TRUE(PumpUntil([&] { return Successes() == 1; }, 5000));
  ASSERT_EQ(S_OK, client->Disconnect());
  PumpFor(3000);  // beacons keep coming, back-off times pass
  EXPECT_EQ(1u, Successes());
  EXPECT_NE(0, client->IsDisconnected());

  // Switching it off and on again lifts the hold.
  client->SetAutoConnect(0);
  client->SetAutoConnect(1);
  ASSERT_TRUE(PumpUntil([&] { return Successes() == 2; }, 5000));

  // So does the user's own Connect: a connection lost after it is reconnected automatically.
  ASSERT_EQ(S_OK, client->Disconnect());
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  ASSERT_TRUE(PumpUntil([&] { return Successes() == 3; }, 5000));
  server.Kill();
  ASSERT_TRUE(WaitFor(K::Disconnected, 3, 8000));
  ServerProcess restarted;
  StartAnnounced(restarted);
  ASSERT_TRUE(PumpUntil([&] { return Successes() == 4; }, 15000));
}

}  // namespace

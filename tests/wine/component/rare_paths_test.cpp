// Paths the dialog takes rarely: one object uninitialised and initialised again while a server
// beacons, the DLL's unloading after a connection by host name (the resolver thread), and the
// answer of a lookup that an attempt left behind.
#include "tests/wine/component/ComponentTest.h"

namespace {

using testhost::BeaconArgument;
using testhost::PumpUntil;
using testhost::ServerProcess;
using testhost::SinkCall;

class RarePaths : public ComponentTest {};

// Uninitialize forgets the servers heard: after Initialize a server that still beacons is
// reported again as if for the first time, and one that stopped while the object was
// uninitialised is not reported at all (the sinks went with Uninitialize: one is added again).
TEST_F(RarePaths, InitializeAfterUninitializeReportsTheServersBeaconingNow) {
  ServerProcess server;
  StartServer(server, "--name Again --beacon-interval-ms 200 " + BeaconArgument());
  ASSERT_TRUE(WaitFor(SinkCall::ServerAdded));
  auto reinitialize = [&] {
    ASSERT_EQ(S_OK, client->Uninitialize());
    sink().Reset();
    ASSERT_EQ(S_OK, client->Initialize());
    ASSERT_EQ(S_OK, client->AddSink(&sink(), client.dwContext));
  };
  reinitialize();
  // Five beacon intervals.
  ASSERT_TRUE(WaitFor(SinkCall::ServerAdded, 1, 1000)) << testhost::Describe(sink().calls);
  EXPECT_EQ("Again", sink().Last(SinkCall::ServerAdded)->strName);

  ASSERT_EQ(S_OK, client->Uninitialize());
  server.Kill();  // no goodbye
  reinitialize();
  testhost::PumpFor(1500);
  EXPECT_EQ(0u, sink().Count(SinkCall::ServerAdded)) << testhost::Describe(sink().calls);
}

// A connection by host name resolves it on a thread that holds the DLL loaded until its end: once
// the object is gone and that thread has ended, DllCanUnloadNow answers S_OK again, whatever
// the attempt's outcome (this machine's name may resolve to an address nobody serves on).
TEST_F(RarePaths, TheDllCanUnloadAfterAConnectionByHostName) {
  using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
  HMODULE hDll = GetModuleHandleA(testhost::ComponentPath().c_str());
  ASSERT_NE(nullptr, hDll);
  auto pCanUnload = reinterpret_cast<CanUnloadFn>(
      reinterpret_cast<void*>(GetProcAddress(hDll, "DllCanUnloadNow")));
  ASSERT_NE(nullptr, pCanUnload);
  char szHost[256] = {};
  ASSERT_EQ(0, gethostname(szHost, sizeof szHost));
  ServerProcess server;
  StartServer(server, "--name Named --no-beacon --listen 0.0.0.0");
  const std::string name = std::string(szHost) + ":" + std::to_string(server.Port());
  ASSERT_EQ(S_OK, client->Connect(name.c_str()));
  ASSERT_TRUE(WaitFor(SinkCall::ConnectResult, 1, 10000));
  const HRESULT hrResult = sink().Last(SinkCall::ConnectResult)->hr;
  client.Destroy();
  // The resolver thread ends right after its answer; 5 s is far beyond that.
  EXPECT_TRUE(PumpUntil([&] { return pCanUnload() == S_OK; }, 5000))
      << name << ": the DLL stays in use after an attempt that gave 0x" << std::hex << hrResult;
}

// Disconnect during a lookup leaves the lookup to finish on its own; its answer (here an error)
// must not end the newer attempt, whose own lookup is still under way when it arrives. Both
// lookups are made slow with the component's test setting, the newer started 300 ms after the
// older, so the older answer comes 700 ms before the newer.
TEST_F(RarePaths, AnOlderLookupsAnswerDoesNotEndANewerAttempt) {
  char szHost[256] = {};
  ASSERT_EQ(0, gethostname(szHost, sizeof szHost));
  ServerProcess server;
  StartServer(server, "--name Newer --no-beacon --listen 0.0.0.0");
  const std::string newer = std::string(szHost) + ":" + std::to_string(server.Port());
  ASSERT_TRUE(SetEnvironmentVariableA("DATACLIENT_TEST_LOOKUP_DELAY_MS", "1000"));
  ASSERT_EQ(S_OK, client->Connect("no-such-host.invalid"));
  testhost::PumpFor(300);
  ASSERT_EQ(S_OK, client->Disconnect());
  sink().Reset();
  ASSERT_EQ(S_OK, client->Connect(newer.c_str()));
  const bool bAnswered = WaitFor(SinkCall::ConnectResult, 1, 10000);
  SetEnvironmentVariableA("DATACLIENT_TEST_LOOKUP_DELAY_MS", nullptr);
  ASSERT_TRUE(bAnswered);
  testhost::PumpFor(200);
  EXPECT_EQ(1u, sink().Count(SinkCall::ConnectResult)) << testhost::Describe(sink().calls);
  EXPECT_EQ(S_OK, sink().Last(SinkCall::ConnectResult)->hr)
      << newer << ": 0x" << std::hex << sink().Last(SinkCall::ConnectResult)->hr;
  EXPECT_EQ("Newer", sink().Last(SinkCall::ConnectResult)->strName);
}

}  // namespace

// Paths the dialog takes rarely: one object uninitialised and initialised again while a server
// beacons, the DLL's unloading after a connection by host name (the resolver thread), the
// answer of a lookup that an attempt left behind, and the end of a stream met while delivery is
// asleep.
#include "tests/wine/component/ComponentTest.h"

#include <algorithm>

#include "protocol/FrameEncoder.h"

namespace {

using testhost::BeaconArgument;
using testhost::FakeServer;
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

// Milliseconds of the performance counter, which every thread of the process shares.
double NowMs() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return double(now.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

// The server ends the stream while delivery has seen everything and sleeps: the receiving thread
// sees the close at once and wakes delivery, which reports the end. Had it not woken delivery,
// the 250-ms silence check would find the end instead: the server here ends the stream 20 to
// 40 ms after the hello, so that check comes 210 to 230 ms after the end (measured so in every
// trial). The fastest of five trials must stay under 150 ms; the wake-up took 2 to 3 ms here, and
// a loaded machine adds far less than 150 ms to the best of five.
TEST_F(RarePaths, TheEndOfAStreamIsReportedAtOnce) {
  enum class End { Close, ConnectionEndThenClose, Reset };
  const struct {
    const char* pszName;
    End end;
  } cases[] = {
      {"the server closes", End::Close},
      {"the server says ConnectionEnd, then closes", End::ConnectionEndThenClose},
      {"the server resets", End::Reset},
  };
  constexpr int kTrials = 5;
  constexpr double kBoundMs = 150;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    HANDLE hPlaying = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, hPlaying);
    std::atomic<double> dEndedAtMs{0};
    FakeServer server([&](SOCKET s) {
      if (!FakeServer::ReadClientHello(s)) return;
      std::vector<uint8_t> bytes;
      protocol::EncodeServerHello(bytes, "Ending");
      protocol::EncodeChannelAdded(bytes, 0, "EEG", 250.0);
      protocol::EncodePlayState(bytes, protocol::PlayState::Playing);
      if (!FakeServer::SendBytes(s, bytes)) return;
      // Delivery has reported OnPlaying and found the queue empty.
      WaitForSingleObject(hPlaying, 5000);
      Sleep(20);
      if (c.end == End::ConnectionEndThenClose) {
        bytes.clear();
        protocol::EncodeConnectionEnd(bytes, protocol::ConnectionEndReason::ShuttingDown, "bye");
        FakeServer::SendBytes(s, bytes);
        Sleep(20);
      }
      dEndedAtMs = NowMs();
      if (c.end == End::Reset) {
        FakeServer::Reset(s);  // the listener's closesocket, right after this, resets
        return;
      }
      shutdown(s, SD_SEND);
      FakeServer::WaitForClose(s, 5000);
    });
    double dReportedAtMs = 0;
    sink().onCall = [&](const SinkCall& call) {
      if (call.kind == SinkCall::Playing) SetEvent(hPlaying);
      if (call.kind == SinkCall::Disconnected) dReportedAtMs = NowMs();
    };
    std::vector<double> latencies;
    for (int i = 0; i < kTrials; ++i) {
      sink().Reset();
      dReportedAtMs = 0;
      ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
      ASSERT_TRUE(WaitFor(SinkCall::Disconnected, 1, 10000)) << testhost::Describe(sink().calls);
      ASSERT_EQ(1u, sink().Count(SinkCall::Playing));
      latencies.push_back(dReportedAtMs - dEndedAtMs);
    }
    sink().onCall = nullptr;
    CloseHandle(hPlaying);
    std::string text;
    for (double d : latencies) text += " " + std::to_string(int(d + 0.5));
    printf("%s: the end reported after%s ms\n", c.pszName, text.c_str());
    EXPECT_LT(*std::min_element(latencies.begin(), latencies.end()), kBoundMs)
        << "the end was reported after" << text << " ms";
  }
}

}  // namespace

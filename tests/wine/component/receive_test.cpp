// The connection read apart from the delivering thread: a delivering thread that falls behind
// (a slow start, a long sink call, a message loop that loses messages) loses nothing, and every
// end of a fast stream leaves the sink calls on this thread, in order and complete.
#include "tests/wine/component/ComponentTest.h"

namespace {

using testhost::PumpFor;
using testhost::PumpUntil;
using testhost::ServerProcess;
using testhost::SinkCall;
using testhost::SyntheticCheck;
using K = SinkCall::Kind;

constexpr int kChannels = 100;

class Receive : public ComponentTest {
 protected:
  // 100 sine channels at nRate, from sample 0 once this client has connected. The server keeps
  // only maxQueueBytes for a client that does not read before it cuts it off.
  void StartStream(int nRate, const std::string& extraSteps, int nMaxQueueBytes = 2 << 20) {
    check.dRate = nRate;
    sink().bKeepSamples = false;
    sink().pCheck = &check;
    const std::string scenario =
        testhost::WriteScenario("receive.txt", "wait-clients 1\nplay\n" + extraSteps);
    StartServer(server, "--no-beacon --channels " + std::to_string(kChannels) + " --rate " +
                            std::to_string(nRate) +
                            " --block-ms 20 --initial-state stopped --max-queue-bytes " +
                            std::to_string(nMaxQueueBytes) + " --scenario \"" + scenario + "\"");
    ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  }
  // The fewest samples any channel has had so far.
  uint64_t Fewest() {
    if (check.next.size() < size_t(kChannels)) return 0;
    uint64_t n = UINT64_MAX;
    for (const auto& entry : check.next) n = std::min(n, entry.second);
    return n;
  }
  void ExpectEverySampleExact() {
    EXPECT_EQ(size_t(kChannels), check.next.size());
    EXPECT_EQ(0u, check.nWrongBlocks);
    EXPECT_EQ(0u, sink().nBadDataCalls);
    // The sink's pointer is 8-aligned also for blocks that straddled two of the component's
    // receive chunks and were put together in its scratch buffer (a few per second here).
    EXPECT_EQ(0u, sink().nMisalignedBlocks);
  }

  SyntheticCheck check;
  ServerProcess server;
};

// The server's queue for this client is small, so a delivering thread that also did the
// receiving, held up like this, got cut off ("cannot keep up"); the receiving thread keeps
// taking the bytes off the socket meanwhile.
TEST_F(Receive, DeliveryHeldUpLosesNothing) {
  struct Case {
    const char* pszName;
    int nRate;
    DWORD dwPerAnnouncementMs;  // each OnChannelAdded takes this long (the dialog's layout, file)
    DWORD dwStallMs;            // one OnChannelData, half a second into play, takes this long
  } cases[] = {
      {"100 channels announced slowly at the start", 25000, 8, 0},
      {"the delivering thread busy for 2 s mid-stream", 30000, 0, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    client.Destroy();
    sink().Reset();
    ASSERT_EQ(S_OK, client.Create());
    check = SyntheticCheck();
    bool bStalled = false;
    sink().onCall = [&](const SinkCall& call) {
      if (call.kind == K::ChannelAdded) Sleep(c.dwPerAnnouncementMs);
      if (call.kind == K::ChannelData && c.dwStallMs > 0 && !bStalled &&
          check.next[0] >= uint64_t(c.nRate / 2)) {
        bStalled = true;
        Sleep(c.dwStallMs);
      }
    };
    server.Kill();
    StartStream(c.nRate, "");
    // Three seconds of every channel, the hold-up included.
    const uint64_t nWant = 3 * uint64_t(c.nRate);
    EXPECT_TRUE(
        PumpUntil([&] { return Fewest() >= nWant || sink().Count(K::Disconnected); }, 30000))
        << Fewest() << " samples";
    EXPECT_EQ(0u, sink().Count(K::Disconnected)) << server.Output();
    EXPECT_EQ(c.dwStallMs > 0, bStalled);
    ExpectEverySampleExact();
    sink().onCall = nullptr;
  }
}

// A message loop that swallows application messages for a while (another library's modal loop,
// say) drops the component's wake-ups with them. Delivery must pick up again by itself: once the
// receiving side waited for a notification that never came again, and the stream stopped for good
// while bytes piled up unread.
TEST_F(Receive, LostWakeUpsDoNotStopTheStream) {
  StartStream(5000, "");
  ASSERT_TRUE(PumpUntil([&] { return Fewest() >= 1000; }, 10000));
  const DWORD dwStart = GetTickCount();
  while (GetTickCount() - dwStart < 500) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, WM_APP, 0xBFFF, PM_REMOVE)) {
    }
    Sleep(1);
  }
  const uint64_t nBefore = Fewest();
  // A second's worth more, well within the silence timeout.
  EXPECT_TRUE(PumpUntil([&] { return Fewest() >= nBefore + 5000; }, 3000))
      << nBefore << " then " << Fewest();
  EXPECT_EQ(0u, sink().Count(K::Disconnected));
  ExpectEverySampleExact();
}

// Every end of a fast stream, met mid-stream: the sink calls before it are complete and in order,
// and the end is reported as the contract says.
TEST_F(Receive, FastStreamEndsCleanly) {
  enum class End { Disconnect, ServerClose, Uninitialize };
  struct Case {
    const char* pszName;
    End end;
  } cases[] = {{"Disconnect", End::Disconnect},
               {"server closes", End::ServerClose},
               {"Uninitialize", End::Uninitialize}};
  constexpr int kRate = 25000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    client.Destroy();
    sink().Reset();
    ASSERT_EQ(S_OK, client.Create());
    check = SyntheticCheck();
    server.Kill();
    // The server closes after 1 s of play, after everything it had queued for this client.
    StartStream(kRate, c.end == End::ServerClose ? "sleep 1000\ndrop\n" : "", 64 << 20);
    ASSERT_TRUE(PumpUntil([&] { return Fewest() >= kRate / 2; }, 10000));
    switch (c.end) {
      case End::Disconnect:
        EXPECT_EQ(S_OK, client->Disconnect());
        EXPECT_EQ(1u, sink().Count(K::Disconnected));
        break;
      case End::ServerClose:
        EXPECT_TRUE(WaitFor(K::Disconnected, 1, 10000));
        // All of the second of play was sent before the close and is delivered before
        // OnDisconnected.
        EXPECT_GE(Fewest(), uint64_t(kRate) * 9 / 10);
        break;
      case End::Uninitialize:
        client->Uninitialize();
        break;
    }
    const size_t nCalls = sink().calls.size();
    const uint64_t nData = sink().nDataCalls;
    PumpFor(500);
    EXPECT_EQ(nCalls, sink().calls.size());
    EXPECT_EQ(nData, sink().nDataCalls);
    EXPECT_NE(0, client->IsDisconnected());
    const std::vector<K> kinds = sink().ConnectionKinds();
    std::vector<K> want = {K::ConnectResult};
    want.insert(want.end(), kChannels, K::ChannelAdded);
    want.push_back(K::Stopped);
    want.push_back(K::Playing);
    if (c.end != End::Uninitialize) want.push_back(K::Disconnected);
    EXPECT_EQ(want, kinds) << testhost::Describe(sink().calls);
    ExpectEverySampleExact();
  }
}

}  // namespace

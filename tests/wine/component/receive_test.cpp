// The connection read apart from the delivering thread: a delivering thread that falls behind
// (a slow start, a long sink call, a message loop that loses messages) loses nothing, every end
// of a fast stream leaves the sink calls on this thread, in order and complete, and after a
// hold-up the receiving thread goes back to holding little.
#include "tests/wine/component/ComponentTest.h"

#include <psapi.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "protocol/SyntheticSignal.h"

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

// Under a flood (the server sends as fast as the connection takes it: one block of every channel
// after another, the same blocks again and again) every block arrives whole and in the server's
// order, through many chunk ends, and on this thread (checked by the fixture).
TEST_F(Receive, FloodArrivesInOrder) {
  constexpr int kRate = 30000;
  constexpr ULONG kBlock = kRate / 100;  // 10 ms blocks
  std::vector<double> want(kBlock);
  LONG nExpectedId = -1;
  uint64_t nOutOfOrder = 0, nWrongBlocks = 0;
  sink().bKeepSamples = false;
  struct FloodSink : testhost::RecordingSink {
    std::function<void(LONG, const double*, ULONG)> onBlock;
    void STDMETHODCALLTYPE OnChannelData(DWORD c, LONG nId, const double* p, ULONG n) override {
      RecordingSink::OnChannelData(c, nId, p, n);
      onBlock(nId, p, n);
    }
  } flood;
  flood.bKeepSamples = false;
  flood.onBlock = [&](LONG nId, const double* p, ULONG n) {
    if (nExpectedId >= 0 && nId != nExpectedId) ++nOutOfOrder;
    nExpectedId = (nId + 1) % kChannels;
    protocol::SignalParams params{1, uint32_t(nId), double(kRate), protocol::Waveform::Sine};
    protocol::FillSynthetic(params, 0, want.data(), kBlock);
    if (n != kBlock || memcmp(want.data(), p, kBlock * sizeof(double)) != 0) ++nWrongBlocks;
  };
  client->RemoveSink(&sink());
  client->AddSink(&flood, 1);
  StartServer(server, "--no-beacon --flood --channels " + std::to_string(kChannels) + " --rate " +
                          std::to_string(kRate) + " --block-ms 10");
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  // About 40 MB: ten chunks and more.
  EXPECT_TRUE(PumpUntil([&] { return flood.nTotalSamples >= 5000000; }, 30000))
      << flood.nTotalSamples;
  EXPECT_EQ(S_OK, client->Disconnect());
  client->RemoveSink(&flood);
  EXPECT_EQ(0u, nOutOfOrder);
  EXPECT_EQ(0u, nWrongBlocks);
  EXPECT_EQ(0u, flood.nMisalignedBlocks);
  EXPECT_EQ(1u, flood.Count(K::Disconnected));
  for (DWORD dwThread : flood.threads) EXPECT_EQ(GetCurrentThreadId(), dwThread);
}

// The memory of this process that is resident, in MiB: the receive chunks are touched when they
// are allocated and given back when freed. (Wine reports no private bytes: PrivateUsage is 0.)
double ResidentMiB() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return double(counters.WorkingSetSize) / (1024.0 * 1024.0);
}

// After a hold-up the receiving thread reads ahead at the socket's speed up to the bound; once
// delivery has caught up it must go back to staying two chunks ahead. Here the server sends
// bursts of 96 MiB, and delivery, a millisecond per 512-KiB block (at most 500 MB/s, a chunk
// every 8 ms or more), is slower than the socket but frees a chunk well within the thread's
// 20-ms grace. A thread left reading ahead took in 32 to 64 MiB of each burst over what the idle
// connection holds; one that went back holds no more than the chunks it keeps for reuse (0 MiB
// more). Any burst may meet a stall of the machine that sends the thread reading ahead for that
// burst alone, so the least any of five bursts took is what is bounded: two chunks, 8 MiB.
TEST_F(Receive, AfterAHoldUpTheReceivingThreadGoesBackToTwoChunks) {
  constexpr int kBurstChannels = 8;
  constexpr int kHoldUpBlocks = 12;  // per channel: 48 MiB
  constexpr int kBurstBlocks = 24;   // per channel: 96 MiB
  constexpr int kBursts = 5;
  std::string steps =
      "wait-clients 1\nsleep 300\nburst " + std::to_string(kHoldUpBlocks) + "\nsleep 2500\n";
  for (int i = 0; i < kBursts; ++i)
    steps += "burst " + std::to_string(kBurstBlocks) + "\nsleep 1200\n";
  struct BurstSink : testhost::RecordingSink {
    uint64_t nBlocks = 0;
    bool bHeldUp = false;
    std::vector<double> peakMiB;  // per burst after the hold-up
    void STDMETHODCALLTYPE OnChannelData(DWORD c, LONG nId, const double* p, ULONG n) override {
      RecordingSink::OnChannelData(c, nId, p, n);
      const uint64_t nHoldUp = uint64_t(kHoldUpBlocks) * kBurstChannels;
      if (nBlocks++ == 0) {
        Sleep(1000);  // the hold-up: the whole first burst waits in the queue
        bHeldUp = true;
      }
      if (nBlocks > nHoldUp) {
        const size_t nBurst =
            size_t((nBlocks - nHoldUp - 1) / (uint64_t(kBurstBlocks) * kBurstChannels));
        if (peakMiB.size() <= nBurst) peakMiB.resize(nBurst + 1, 0);
        peakMiB[nBurst] = std::max(peakMiB[nBurst], ResidentMiB());
      }
      Sleep(1);
    }
  } bursts;
  bursts.bKeepSamples = false;
  client->RemoveSink(&sink());
  client->AddSink(&bursts, 1);
  const std::string scenario = testhost::WriteScenario("bursts.txt", steps);
  StartServer(server, "--no-beacon --channels " + std::to_string(kBurstChannels) +
                          " --rate 65536 --block-ms 1000 --initial-state stopped" +
                          " --max-queue-bytes 268435456 --scenario \"" + scenario + "\"");
  ASSERT_EQ(S_OK, client->Connect(server.Address().c_str()));
  const uint64_t nHoldUpBlocks = uint64_t(kHoldUpBlocks) * kBurstChannels;
  ASSERT_TRUE(PumpUntil([&] { return bursts.nBlocks >= nHoldUpBlocks; }, 20000))
      << bursts.nBlocks << " blocks";
  PumpFor(1000);  // the first measured burst is still a second away
  const double dIdleMiB = ResidentMiB();
  ASSERT_GE(dIdleMiB, 0.0);
  const uint64_t nAll = nHoldUpBlocks + uint64_t(kBursts) * kBurstBlocks * kBurstChannels;
  EXPECT_TRUE(
      PumpUntil([&] { return bursts.nBlocks >= nAll || bursts.Count(K::Disconnected); }, 30000))
      << bursts.nBlocks << " of " << nAll << " blocks";
  client->RemoveSink(&bursts);
  EXPECT_EQ(0u, bursts.Count(K::Disconnected)) << server.Output();
  ASSERT_EQ(size_t(kBursts), bursts.peakMiB.size());
  std::string text;
  double dLeast = 1e9;
  for (double d : bursts.peakMiB) {
    text += " " + std::to_string(int(d - dIdleMiB + 0.5));
    dLeast = std::min(dLeast, d - dIdleMiB);
  }
  printf("bursts after the hold-up: at most%s MiB above the idle connection's %.0f MiB\n",
         text.c_str(), dIdleMiB);
  EXPECT_LT(dLeast, 8.0) << "each burst took up to" << text << " MiB more";
}

}  // namespace

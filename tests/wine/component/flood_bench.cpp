// Throughput: the data server's flood mode into a sink that only counts. Prints samples per
// second and the bytes delivered per message that delivered any (a batch of the receiving
// thread's, or one slice of it). FLOOD_SERVER=HOST:PORT
// measures against a server started by hand instead (e.g. the native build, which sends faster
// than the Windows build under Wine), started with the same --flood --channels 8 --rate 100000.
#include "tests/wine/component/ComponentTest.h"

#include "protocol/FrameEncoder.h"

namespace {

using testhost::ServerProcess;
using testhost::SinkCall;

class Flood : public ComponentTest {};

TEST_F(Flood, SamplesPerSecondIntoACountingSink) {
  constexpr int kChannels = 8;
  constexpr int kRate = 100000;  // 10,000 samples per 100 ms block
  constexpr DWORD kMeasureMs = 4000;
  sink().bKeepSamples = false;
  ServerProcess server;
  std::string address;
  if (const char* pszGiven = getenv("FLOOD_SERVER")) {
    address = pszGiven;
  } else {
    StartServer(server, "--name Flood --no-beacon --flood --channels " + std::to_string(kChannels) +
                            " --rate " + std::to_string(kRate));
    address = server.Address();
  }
  ASSERT_EQ(S_OK, client->Connect(address.c_str()));
  ASSERT_TRUE(WaitFor(SinkCall::Playing));
  testhost::PumpUntil([&] { return sink().nTotalSamples > 0; }, 5000);

  // Count the messages after which samples arrived: each delivered one batch or slice.
  const uint64_t nStartSamples = sink().nTotalSamples;
  const uint64_t nStartBlocks = sink().nDataCalls;
  uint64_t nReads = 0;
  const DWORD dwStart = GetTickCount();
  while (GetTickCount() - dwStart < kMeasureMs) {
    MSG msg;
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
      continue;
    }
    const uint64_t nBefore = sink().nTotalSamples;
    DispatchMessageA(&msg);
    nReads += sink().nTotalSamples != nBefore;
  }
  const double dSeconds = (GetTickCount() - dwStart) / 1000.0;
  const uint64_t nSamples = sink().nTotalSamples - nStartSamples;
  const uint64_t nBlocks = sink().nDataCalls - nStartBlocks;
  const double dBytes = double(nBlocks) * protocol::DataBlockFrameSize(kRate / 10);
  printf(
      "flood: %d channels at %d Hz, %.1f s: %.3g samples/s, %.3g MB/s, %llu blocks, "
      "%llu deliveries, %.0f bytes per delivery\n",
      kChannels, kRate, dSeconds, nSamples / dSeconds, dBytes / dSeconds / 1e6,
      static_cast<unsigned long long>(nBlocks), static_cast<unsigned long long>(nReads),
      nReads ? dBytes / double(nReads) : 0.0);
  EXPECT_GT(nSamples, 0u);
  // Hundreds of blocks a second here straddle two of the component's receive chunks and are put
  // together in its scratch buffer: those too reach the sink 8-aligned.
  EXPECT_EQ(0u, sink().nMisalignedBlocks);
  client->Disconnect();
}

}  // namespace

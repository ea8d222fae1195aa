// Throughput: the data server's flood mode into a sink that only counts. Prints samples per
// second and the bytes delivered per message that delivered any (a batch of the receiving
// thread's, or one slice of it); and what delivery alone costs per small block, with and without
// the BlockTime frames of version 1.1. FLOOD_SERVER=HOST:PORT
// measures against a server started by hand instead (e.g. the native build, which sends faster
// than the Windows build under Wine), started with the same --flood --channels 8 --rate 100000.
#include "tests/wine/component/ComponentTest.h"

#include <algorithm>
#include <unordered_set>

#include "component/Delivery.h"
#include "component/ReceiveQueue.h"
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

namespace {

// What delivery itself costs per block, without sockets or a server: a stream of 100 channels of
// 300-sample blocks (10 ms at 30 kHz), as 1.0 sends it and as 1.1 sends it (a BlockTime before
// every block), through the receive queue and Delivery into a counting sink, with and without a
// session sink. Prints nanoseconds per block; the best of five passes over 64 MiB each.
class CountingSession : public IDataClientSessionSink {
 public:
  uint64_t nTimes = 0;
  void STDMETHODCALLTYPE OnChannelUnit(DWORD, LONG, const char*) override {}
  void STDMETHODCALLTYPE OnBlockTime(DWORD, LONG, ULONGLONG, LONGLONG, ULONG) override { ++nTimes; }
  void STDMETHODCALLTYPE OnEvent(DWORD, LONGLONG, LONGLONG, LONG, LONG, const char*) override {}
  void STDMETHODCALLTYPE OnConnectionEnd(DWORD, HRESULT, ULONG, const char*) override {}
};

std::vector<uint8_t> SmallBlockStream(bool bTimed, size_t cbAtLeast, uint64_t* pnBlocks) {
  constexpr int kChannels = 100;
  constexpr uint32_t kCount = 300;
  std::vector<uint8_t> bytes;
  for (int id = 0; id < kChannels; ++id) protocol::EncodeChannelAdded(bytes, id, "c", 30000);
  std::vector<double> samples(kCount, 1e-5);
  *pnBlocks = 0;
  for (uint64_t index = 0; bytes.size() < cbAtLeast; index += kCount) {
    for (int id = 0; id < kChannels; ++id) {
      if (bTimed) protocol::EncodeBlockTime(bytes, index, int64_t(index) * 33333);
      protocol::EncodeDataBlock(bytes, id, samples.data(), kCount);
      ++*pnBlocks;
    }
  }
  return bytes;
}

// Nanoseconds per block of one pass: the stream written into the queue a chunk at a time and
// delivered after each write, as the receiving thread and the window's messages take turns.
double DeliverOnce(const std::vector<uint8_t>& stream, uint64_t nBlocks, bool bSessionSink) {
  bool bActive = true, bLinkClosed = false;
  Delivery delivery(bActive);
  testhost::RecordingSink sink;
  sink.bKeepSamples = false;
  CountingSession session;
  delivery.Sinks().Add(&sink, 1);
  if (bSessionSink) delivery.SessionSinks().Add(&session, 1);
  std::unordered_set<int32_t> channels;
  ReceiveQueue queue(4 * 1024 * 1024, 4, 4);
  if (!queue.Reserve()) return 0;
  LARGE_INTEGER freq, start, end;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&start);
  size_t pos = 0;
  bool bOk = true;
  while (bOk) {
    size_t cbFree = 0;
    if (pos < stream.size()) {
      uint8_t* p = queue.WriteSpace(&cbFree);
      const size_t cb = std::min(cbFree, stream.size() - pos);
      if (p != nullptr) {
        memcpy(p, stream.data() + pos, cb);
        queue.Commit(cb);
        pos += cb;
      }
    } else {
      queue.Finish(0);
    }
    protocol::Frame frame;
    protocol::DecodeError error;
    int nError;
    ReceiveQueue::Next next;
    while ((next = queue.NextFrame(frame, &error, &nError)) == ReceiveQueue::Next::Frame)
      bOk = delivery.DeliverFrame(frame, channels, bLinkClosed);
    if (next != ReceiveQueue::Next::Empty) break;
  }
  QueryPerformanceCounter(&end);
  EXPECT_TRUE(bOk);
  EXPECT_EQ(nBlocks, sink.nDataCalls);
  return double(end.QuadPart - start.QuadPart) * 1e9 / double(freq.QuadPart) / double(nBlocks);
}

TEST(DeliveryCost, NanosecondsPerSmallBlockWithAndWithoutBlockTimes) {
  constexpr size_t kStreamBytes = 64 * 1024 * 1024;
  uint64_t nPlain = 0, nTimed = 0;
  const std::vector<uint8_t> plain = SmallBlockStream(false, kStreamBytes, &nPlain);
  const std::vector<uint8_t> timed = SmallBlockStream(true, kStreamBytes, &nTimed);
  struct Case {
    const char* what;
    const std::vector<uint8_t>* pStream;
    uint64_t nBlocks;
    bool bSessionSink;
  } cases[] = {{"1.0 stream", &plain, nPlain, false},
               {"1.1 stream, no session sink", &timed, nTimed, false},
               {"1.1 stream, a session sink", &timed, nTimed, true}};
  double best[3] = {1e30, 1e30, 1e30};
  for (int pass = 0; pass < 5; ++pass)
    for (int i = 0; i < 3; ++i)
      best[i] = std::min(best[i],
                         DeliverOnce(*cases[i].pStream, cases[i].nBlocks, cases[i].bSessionSink));
  for (int i = 0; i < 3; ++i)
    printf("delivery: %s: %.0f ns per 300-sample block\n", cases[i].what, best[i]);
}

}  // namespace

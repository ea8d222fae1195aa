// The receive queue between the receiving thread and delivery, and the delivery of blocks whose
// samples are not 8-aligned.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "component/Delivery.h"
#include "component/ReceiveQueue.h"
#include "protocol/FrameEncoder.h"
#include "tests/wine/component/TestHost.h"

namespace {

using Next = ReceiveQueue::Next;

// The smallest chunk allowed: frames straddle chunk ends as often as they can.
constexpr size_t kChunk = protocol::kMaxFrameSize;

// What a consumer saw of one frame.
struct Seen {
  protocol::FrameType type;
  int32_t nId;
  std::vector<double> samples;
  bool operator==(const Seen& o) const {
    return type == o.type && nId == o.nId && samples == o.samples;
  }
};

// A stream of frames of every size: tiny ones, blocks of many lengths and of the largest size.
std::vector<uint8_t> MakeStream(std::vector<Seen>& frames) {
  std::vector<uint8_t> bytes;
  std::mt19937 random(7);
  protocol::EncodeChannelAdded(bytes, 3, "Three", 1000);
  frames.push_back({protocol::FrameType::ChannelAdded, 3, {}});
  for (int i = 0; i < 40; ++i) {
    const uint32_t sizes[] = {1, 7, 1000, 65536, uint32_t(random() % 65536 + 1)};
    std::vector<double> samples(sizes[i % 5]);
    for (double& d : samples) d = double(random()) / 7.0;
    protocol::EncodeDataBlock(bytes, 3, samples.data(), uint32_t(samples.size()));
    frames.push_back({protocol::FrameType::DataBlock, 3, samples});
    if (i % 3 == 0) {
      protocol::EncodeHeartbeat(bytes);
      frames.push_back({protocol::FrameType::Heartbeat, 0, {}});
    }
  }
  return bytes;
}

// Takes every whole frame; false on anything but Frame and Empty.
bool TakeFrames(ReceiveQueue& queue, std::vector<Seen>& seen, int* pnAligned = nullptr) {
  for (;;) {
    protocol::Frame frame;
    protocol::DecodeError error;
    int nError;
    Next next = queue.NextFrame(frame, &error, &nError);
    if (next == Next::Empty) return true;
    if (next != Next::Frame) return false;
    Seen s{frame.type, frame.channelId, {}};
    if (frame.type == protocol::FrameType::DataBlock) {
      for (uint32_t i = 0; i < frame.sampleCount; ++i) s.samples.push_back(SampleAt(frame, i));
      if (pnAligned != nullptr && protocol::AlignedSamples(frame) != nullptr) ++*pnAligned;
    }
    seen.push_back(std::move(s));
  }
}

// Writes up to cbMax bytes of the stream from *pPos into the queue's free space.
size_t Write(ReceiveQueue& queue, const std::vector<uint8_t>& bytes, size_t* pPos, size_t cbMax) {
  size_t cbFree = 0;
  uint8_t* p = queue.WriteSpace(&cbFree);
  if (p == nullptr) return 0;
  size_t cb = std::min({cbFree, cbMax, bytes.size() - *pPos});
  memcpy(p, bytes.data() + *pPos, cb);
  *pPos += cb;
  queue.Commit(cb);
  return cb;
}

TEST(ReceiveQueue, FramesComeOutWholeAlignedAndInOrderWhateverTheReceiveSizes) {
  std::vector<Seen> want;
  const std::vector<uint8_t> bytes = MakeStream(want);
  int nBlocks = 0;
  for (const Seen& s : want) nBlocks += s.type == protocol::FrameType::DataBlock;
  for (size_t cbWrite : {size_t(1), size_t(8), size_t(1500), size_t(65536), kChunk, 3 * kChunk}) {
    SCOPED_TRACE(cbWrite);
    ReceiveQueue queue(kChunk, 3);
    ASSERT_TRUE(queue.Reserve());
    std::vector<Seen> seen;
    int nAligned = 0;
    size_t pos = 0;
    while (pos < bytes.size()) {
      // Fill what the bound allows, in receives of cbWrite, then deliver.
      while (pos < bytes.size() && Write(queue, bytes, &pos, cbWrite) > 0) {
      }
      ASSERT_TRUE(TakeFrames(queue, seen, &nAligned));
    }
    EXPECT_TRUE(seen == want) << seen.size() << " of " << want.size() << " frames";
    EXPECT_EQ(nBlocks, nAligned);
    EXPECT_EQ(0u, queue.Pending());
    queue.Finish(10054);
    protocol::Frame frame;
    protocol::DecodeError error;
    int nError = 0;
    EXPECT_EQ(Next::Ended, queue.NextFrame(frame, &error, &nError));
    EXPECT_EQ(10054, nError);
  }
}

TEST(ReceiveQueue, TheBoundHoldsTheReceiverUntilDeliveryFreesAChunk) {
  std::vector<Seen> want;
  const std::vector<uint8_t> bytes = MakeStream(want);
  ReceiveQueue queue(kChunk, 2);
  ASSERT_TRUE(queue.Reserve());
  size_t pos = 0;
  while (Write(queue, bytes, &pos, SIZE_MAX) > 0) {
  }
  EXPECT_EQ(2 * kChunk, pos);
  {
    // A lower limit asked for holds the receiver at fewer chunks.
    ReceiveQueue limited(kChunk, 4);
    ASSERT_TRUE(limited.Reserve());
    size_t cbFree = 0;
    uint8_t* p = limited.WriteSpace(&cbFree, 1);
    ASSERT_NE(nullptr, p);
    limited.Commit(cbFree);
    EXPECT_EQ(nullptr, limited.WriteSpace(&cbFree, 1));
    EXPECT_TRUE(limited.WaitForSpace(10, 1));
    EXPECT_NE(nullptr, limited.WriteSpace(&cbFree));
  }
  EXPECT_TRUE(queue.IsFull());
  EXPECT_EQ(2 * kChunk, queue.Pending());
  EXPECT_TRUE(queue.WaitForSpace(10));  // still full: the wait times out, not stopped
  std::vector<Seen> seen;
  ASSERT_TRUE(TakeFrames(queue, seen));
  EXPECT_GT(Write(queue, bytes, &pos, SIZE_MAX), 0u);  // the first chunk was freed
  EXPECT_LE(queue.Pending(), 2 * kChunk);
  // Stop ends a wait at once, and no more room is handed out.
  std::thread stopper([&] {
    Sleep(50);
    queue.Stop();
  });
  while (Write(queue, bytes, &pos, SIZE_MAX) > 0) {
  }
  EXPECT_FALSE(queue.WaitForSpace(10000));
  stopper.join();
  size_t cbFree = 1;
  EXPECT_EQ(nullptr, queue.WriteSpace(&cbFree));
}

// After a hold-up the receiving thread fills the queue at the socket's speed while delivery
// catches up: the chunks delivered meanwhile are kept for it (freeing and allocating them again
// made both threads wait on the memory manager), and once delivery has caught up only the usual
// number stays allocated.
TEST(ReceiveQueue, AHoldUpsChunksServeTheBacklogAndGoOnceDeliveryCatchesUp) {
  constexpr size_t kMax = 8, kKeep = 2;
  ReceiveQueue queue(kChunk, kMax, kKeep);
  ASSERT_TRUE(queue.Reserve());
  std::vector<uint8_t> bytes;
  std::vector<double> samples(1000, 0.5);
  while (bytes.size() < 2 * kMax * kChunk)
    protocol::EncodeDataBlock(bytes, 3, samples.data(), uint32_t(samples.size()));
  size_t pos = 0;
  while (Write(queue, bytes, &pos, SIZE_MAX) > 0) {
  }
  ASSERT_EQ(kMax, queue.ChunksHeld());
  // Delivery takes half the backlog while the receiver refills what it frees.
  protocol::Frame frame;
  protocol::DecodeError error;
  int nError;
  while (queue.Pending() > kMax * kChunk / 2) {
    ASSERT_EQ(Next::Frame, queue.NextFrame(frame, &error, &nError));
    EXPECT_EQ(kMax, queue.ChunksHeld()) << "a chunk was freed while a backlog remained";
  }
  while (Write(queue, bytes, &pos, SIZE_MAX) > 0) {
  }
  EXPECT_EQ(kMax, queue.ChunksHeld());
  std::vector<Seen> seen;
  ASSERT_TRUE(TakeFrames(queue, seen));
  EXPECT_LE(queue.ChunksHeld(), kKeep);
  EXPECT_LT(queue.Pending(), bytes.size() / 100) << "only the start of a frame waits";
}

// The receiving thread posts a wake-up only when the consumer had seen everything; a wake-up
// missed in that hand-over would leave bytes waiting with nobody told.
TEST(ReceiveQueue, NoWakeUpIsLostBetweenTheThreads) {
  std::vector<Seen> want;
  const std::vector<uint8_t> bytes = MakeStream(want);
  for (int round = 0; round < 20; ++round) {
    ReceiveQueue queue(kChunk, 2);
    ASSERT_TRUE(queue.Reserve());
    HANDLE hWake = CreateSemaphoreW(nullptr, 0, 1 << 30, nullptr);
    std::thread producer([&] {
      std::mt19937 random(round);
      size_t pos = 0;
      while (pos < bytes.size()) {
        size_t cbFree = 0;
        uint8_t* p = queue.WriteSpace(&cbFree);
        if (p == nullptr) {
          if (!queue.WaitForSpace(100)) return;  // the consumer gave up
          continue;
        }
        size_t cb = std::min({cbFree, size_t(random() % 100000 + 1), bytes.size() - pos});
        memcpy(p, bytes.data() + pos, cb);
        pos += cb;
        if (queue.Commit(cb)) ReleaseSemaphore(hWake, 1, nullptr);
      }
      if (queue.Finish(0)) ReleaseSemaphore(hWake, 1, nullptr);
    });
    std::vector<Seen> seen;
    bool bEnded = false, bLost = false;
    while (!bEnded && !bLost) {
      bLost = WaitForSingleObject(hWake, 5000) != WAIT_OBJECT_0;
      for (;;) {
        protocol::Frame frame;
        protocol::DecodeError error;
        int nError;
        Next next = queue.NextFrame(frame, &error, &nError);
        if (next == Next::Empty) break;
        if (next == Next::Ended) {
          bEnded = true;
          break;
        }
        ASSERT_EQ(Next::Frame, next);
        Seen s{frame.type, frame.channelId, {}};
        for (uint32_t i = 0; i < frame.sampleCount; ++i) s.samples.push_back(SampleAt(frame, i));
        seen.push_back(std::move(s));
      }
    }
    queue.Stop();
    producer.join();
    CloseHandle(hWake);
    ASSERT_FALSE(bLost) << "round " << round << ": " << seen.size() << " frames";
    EXPECT_TRUE(seen == want) << "round " << round;
  }
}

// Whole frames before a fault, or before the end, are delivered; then the fault or the end,
// also when the faulty or unfinished frame straddles two chunks.
TEST(ReceiveQueue, WholeFramesComeBeforeAFaultOrTheEnd) {
  std::vector<uint8_t> tooLong = {0xF8, 0xFF, 0xFF, 0x7F, 0x0A, 0x00, 0x00, 0x00};
  std::vector<uint8_t> oddLength = {0x0C, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00};
  std::vector<double> samples(100, 0.5);
  std::vector<uint8_t> block;
  protocol::EncodeDataBlock(block, 3, samples.data(), 100);
  std::vector<uint8_t> wrongCount = block;  // 101 samples declared in a frame of 100
  wrongCount[12] = 101;
  std::vector<uint8_t> cutShort(block.begin(), block.end() - 8);
  struct Case {
    const char* pszName;
    size_t cbBadAt;             // where the last frame starts
    std::vector<uint8_t> tail;  // that frame
    bool bClosed;               // the stream ends right after it
    Next want;
  } cases[] = {
      {"length beyond the limit", 64, tooLong, false, Next::Error},
      {"length beyond the limit, in a chunk's last bytes", kChunk - 8, tooLong, false, Next::Error},
      {"length not a multiple of 8", kChunk - 8, oddLength, false, Next::Error},
      {"a block's count wrong for its length, across the chunk end", kChunk - 8, wrongCount, false,
       Next::Error},
      {"a block cut short by the close, across the chunk end", kChunk - 8, cutShort, true,
       Next::Ended},
      {"a block whole at the close, across the chunk end", kChunk - 8, block, true, Next::Ended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::vector<uint8_t> bytes;
    size_t nGood = 0;
    while (bytes.size() < c.cbBadAt) {
      protocol::EncodeHeartbeat(bytes);
      ++nGood;
    }
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    if (c.tail == block) ++nGood;
    if (!c.bClosed) bytes.resize(bytes.size() + 64, 0);  // more behind it
    ReceiveQueue queue(kChunk, 4);
    ASSERT_TRUE(queue.Reserve());
    size_t pos = 0;
    while (pos < bytes.size() && Write(queue, bytes, &pos, SIZE_MAX) > 0) {
    }
    ASSERT_EQ(bytes.size(), pos);
    if (c.bClosed) queue.Finish(0);
    size_t nFrames = 0;
    Next next;
    protocol::Frame frame;
    protocol::DecodeError error;
    int nError;
    while ((next = queue.NextFrame(frame, &error, &nError)) == Next::Frame) ++nFrames;
    EXPECT_EQ(nGood, nFrames);
    EXPECT_EQ(c.want, next);
    if (c.want == Next::Error) {
      EXPECT_NE(protocol::DecodeError::None, error);
    }
  }
}

// A block whose samples are not 8-aligned in memory (the decoder accepts frames anywhere) reaches
// the sink as an aligned copy with the same values; an aligned one is passed on in place.
TEST(Delivery, BlocksReachTheSinkAlignedWhereverTheyLie) {
  const double values[] = {1.5, -2.25, 3e-300, 4e300, -0.0};
  std::vector<uint8_t> frameBytes;
  protocol::EncodeDataBlock(frameBytes, 9, values, 5);
  for (size_t offset : {size_t(0), size_t(4), size_t(1)}) {
    SCOPED_TRACE(offset);
    std::vector<uint64_t> storage(frameBytes.size() / 8 + 2);
    uint8_t* pAt = reinterpret_cast<uint8_t*>(storage.data()) + offset;
    memcpy(pAt, frameBytes.data(), frameBytes.size());
    protocol::Frame frame;
    size_t cbUsed;
    protocol::DecodeError error;
    ASSERT_EQ(protocol::DecodeStatus::Ok,
              protocol::DecodeFrame(pAt, frameBytes.size(), frame, cbUsed, error));
    const bool bInPlace = protocol::AlignedSamples(frame) != nullptr;
    EXPECT_EQ(offset == 0, bInPlace);  // the copy is really what gets tested below

    bool bActive = true, bLinkClosed = false;
    Delivery delivery(bActive);
    testhost::RecordingSink sink;
    delivery.Sinks().Add(&sink, 1);
    const double* pGiven = nullptr;
    struct Spy : testhost::RecordingSink {
      const double** ppGiven;
      void STDMETHODCALLTYPE OnChannelData(DWORD c, LONG nId, const double* p, ULONG n) override {
        *ppGiven = p;
        RecordingSink::OnChannelData(c, nId, p, n);
      }
    } spy;
    spy.ppGiven = &pGiven;
    delivery.Sinks().Add(&spy, 2);
    std::unordered_set<int32_t> channels = {9};
    ASSERT_TRUE(delivery.DeliverFrame(frame, channels, bLinkClosed));
    for (testhost::RecordingSink* s : {&sink, static_cast<testhost::RecordingSink*>(&spy)}) {
      EXPECT_EQ(1u, s->nDataCalls);
      EXPECT_EQ(0u, s->nMisalignedBlocks);
      EXPECT_EQ(std::vector<double>(values, values + 5), s->samples[9]);
    }
    EXPECT_EQ(bInPlace, pGiven == reinterpret_cast<const double*>(frame.samples));
    // A block of a channel never announced breaks the conversation and reaches nobody.
    frame.channelId = 10;
    EXPECT_FALSE(delivery.DeliverFrame(frame, channels, bLinkClosed));
    EXPECT_EQ(1u, sink.nDataCalls);
  }
}

}  // namespace

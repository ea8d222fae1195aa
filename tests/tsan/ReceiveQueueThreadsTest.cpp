// The receive queue with its two real threads, built under ThreadSanitizer: a producer that
// receives in reads of many sizes and commits while the consumer decodes and releases chunks, and
// the timing of the hand-over (wake-ups, room freed at the bound).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "component/ReceiveQueue.h"
#include "protocol/FrameEncoder.h"

namespace {

using Next = ReceiveQueue::Next;
using Clock = std::chrono::steady_clock;

// The smallest chunk allowed: frames straddle chunk ends as often as they can.
constexpr size_t kChunk = protocol::kMaxFrameSize;

// Longer than any wait that a working queue makes on a loaded machine by two orders of
// magnitude; a wait that lasts this long is a lost wake-up.
constexpr auto kLost = std::chrono::seconds(20);

// The wake-up the receiving thread posts to the delivering thread's window: a counting semaphore.
class WakeUps {
 public:
  void Post() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_nPosted;
    m_posted.notify_one();
  }
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_posted.wait_for(guard, timeout, [this] { return m_nPosted > 0; })) return false;
    --m_nPosted;
    return true;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_posted;
  int m_nPosted = 0;
};

// What the consumer saw of one frame: its type, channel and every sample's bits.
struct Seen {
  protocol::FrameType type;
  int32_t nId;
  std::vector<uint64_t> samples;
  bool operator==(const Seen& o) const {
    return type == o.type && nId == o.nId && samples == o.samples;
  }
};

Seen SeenOf(const protocol::Frame& frame) {
  Seen s{frame.type, frame.channelId, std::vector<uint64_t>(frame.sampleCount)};
  if (frame.sampleCount > 0) std::memcpy(s.samples.data(), frame.samples, 8 * frame.sampleCount);
  return s;
}

// Frames of every size, from heartbeats to the largest block, in an order that puts frame ends
// everywhere in the chunks.
std::vector<uint8_t> MakeStream(std::vector<Seen>& frames) {
  std::vector<uint8_t> bytes;
  std::mt19937 random(11);
  protocol::EncodeChannelAdded(bytes, 3, "Three", 1000);
  frames.push_back({protocol::FrameType::ChannelAdded, 3, {}});
  for (int i = 0; i < 60; ++i) {
    const uint32_t sizes[] = {1, 7, 1000, protocol::kMaxSamplesPerBlock,
                              uint32_t(random() % protocol::kMaxSamplesPerBlock + 1)};
    std::vector<double> samples(sizes[i % 5]);
    for (double& d : samples) d = double(random()) / 7.0;
    protocol::EncodeDataBlock(bytes, i % 4, samples.data(), uint32_t(samples.size()));
    Seen s{protocol::FrameType::DataBlock, i % 4, std::vector<uint64_t>(samples.size())};
    std::memcpy(s.samples.data(), samples.data(), 8 * samples.size());
    frames.push_back(std::move(s));
    if (i % 3 == 0) {
      protocol::EncodeHeartbeat(bytes);
      frames.push_back({protocol::FrameType::Heartbeat, 0, {}});
    }
  }
  return bytes;
}

// The receiving thread's part: reads of the sizes `readSize` picks, waits at the bound, posts a
// wake-up whenever Commit or Finish asks for one, and looks at the queue as the thread does.
void Produce(ReceiveQueue& queue, WakeUps& wakeUps, const std::vector<uint8_t>& bytes,
             size_t nLimit, const std::function<size_t()>& readSize) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    (void)queue.IsNearlyDelivered();
    size_t cbFree = 0;
    uint8_t* p = queue.WriteSpace(&cbFree, nLimit);
    if (p == nullptr) {
      if (!queue.WaitForSpace(100, nLimit)) return;  // stopped
      continue;
    }
    const size_t cb = std::min({cbFree, readSize(), bytes.size() - pos});
    std::memcpy(p, bytes.data() + pos, cb);
    pos += cb;
    if (queue.Commit(cb)) wakeUps.Post();
  }
  if (queue.Finish(10054)) wakeUps.Post();
}

// The delivering thread's part: every frame that waits, then sleep until woken. False when a
// wake-up never came.
bool Consume(ReceiveQueue& queue, WakeUps& wakeUps, std::vector<Seen>& seen, int* pnEndError) {
  for (;;) {
    if (!wakeUps.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kLost))) return false;
    for (;;) {
      protocol::Frame frame;
      protocol::DecodeError error;
      const Next next = queue.NextFrame(frame, &error, pnEndError);
      if (next == Next::Empty) break;
      if (next == Next::Ended) return true;
      if (next != Next::Frame) {
        ADD_FAILURE() << "decode error " << int(error) << " after " << seen.size() << " frames";
        return true;
      }
      seen.push_back(SeenOf(frame));
    }
  }
}

// Both threads at full speed, the consumer releasing chunks while the producer commits into the
// newest, with reads from a byte to several chunks; a third thread asks what the receiving thread
// and the tests ask (Pending, IsFull, ChunksHeld). Under ThreadSanitizer a field touched without
// the lock is reported; without it, every frame must still come out whole and in order.
TEST(ReceiveQueueThreads, EveryFrameComesThroughWhateverTheReadSizesAndTheRelease) {
  std::vector<Seen> want;
  const std::vector<uint8_t> bytes = MakeStream(want);
  struct Case {
    const char* pszName;
    size_t nMaxChunks, nKeep, nLimit;
    std::function<size_t(std::mt19937&)> readSize;
  } cases[] = {
      {"single bytes at first, then a chunk at a time", 3, 1, SIZE_MAX,
       [n = 0](std::mt19937&) mutable { return ++n < 20000 ? size_t(1) : kChunk; }},
      {"eight bytes, held at two chunks", 2, 1, SIZE_MAX, [](std::mt19937&) { return size_t(8); }},
      {"a network packet", 3, 2, SIZE_MAX, [](std::mt19937&) { return size_t(1500); }},
      {"random sizes up to three chunks", 4, 2, SIZE_MAX,
       [](std::mt19937& r) { return size_t(r() % (3 * kChunk) + 1); }},
      {"random small sizes, limited below the bound", 6, 2, 2,
       [](std::mt19937& r) { return size_t(r() % 70000 + 1); }},
      {"whole chunks, many kept", 8, 8, SIZE_MAX, [](std::mt19937&) { return kChunk; }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    ReceiveQueue queue(kChunk, c.nMaxChunks, c.nKeep);
    ASSERT_TRUE(queue.Reserve());
    WakeUps wakeUps;
    std::mt19937 random(5);
    std::thread producer(
        [&] { Produce(queue, wakeUps, bytes, c.nLimit, [&] { return c.readSize(random); }); });
    bool bDone = false;
    std::mutex observed;
    std::thread observer([&] {
      for (;;) {
        {
          std::lock_guard<std::mutex> guard(observed);
          if (bDone) return;
        }
        EXPECT_LE(queue.ChunksHeld(), c.nMaxChunks);
        EXPECT_LE(queue.Pending(), c.nMaxChunks * kChunk);
        (void)queue.IsFull();
        std::this_thread::yield();
      }
    });
    std::vector<Seen> seen;
    int nEndError = 0;
    const bool bWoken = Consume(queue, wakeUps, seen, &nEndError);
    queue.Stop();
    producer.join();
    {
      std::lock_guard<std::mutex> guard(observed);
      bDone = true;
    }
    observer.join();
    EXPECT_TRUE(bWoken) << "no wake-up for " << seen.size() << " of " << want.size() << " frames";
    EXPECT_TRUE(seen == want) << seen.size() << " of " << want.size() << " frames";
    EXPECT_EQ(10054, nEndError);
    EXPECT_EQ(0u, queue.Pending());
  }
}

// A producer held at the bound goes on as soon as delivery frees a chunk, not when its wait times
// out (the receiving thread waits up to 100 ms; here 10 s, so that a missing signal shows
// plainly). The bound, 1 s after delivery has taken everything, is a tenth of that timeout and
// far above the microseconds a wake-up takes even on a loaded machine.
TEST(ReceiveQueueThreads, RoomFreedAtTheBoundWakesTheWaitingProducerAtOnce) {
  std::vector<uint8_t> bytes;
  const std::vector<double> samples(1000, 0.25);
  while (bytes.size() < 3 * kChunk)
    protocol::EncodeDataBlock(bytes, 1, samples.data(), uint32_t(samples.size()));
  ReceiveQueue queue(kChunk, 2);
  ASSERT_TRUE(queue.Reserve());
  size_t pos = 0, cbFree = 0;
  while (uint8_t* p = queue.WriteSpace(&cbFree)) {
    std::memcpy(p, bytes.data() + pos, cbFree);
    pos += cbFree;
    queue.Commit(cbFree);
  }
  ASSERT_TRUE(queue.IsFull());

  Clock::time_point woke;
  bool bRoom = false;
  std::thread producer([&] {
    bRoom = queue.WaitForSpace(10000);
    woke = Clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it wait
  // Delivery takes every whole frame, which releases the oldest chunk on the way.
  protocol::Frame frame;
  protocol::DecodeError error;
  int nError;
  while (queue.NextFrame(frame, &error, &nError) == Next::Frame) {
  }
  const Clock::time_point freed = Clock::now();
  producer.join();
  EXPECT_TRUE(bRoom);
  EXPECT_LT(woke - freed, std::chrono::seconds(1))
      << std::chrono::duration<double>(woke - freed).count() << " s after the room was freed";
  size_t cb = 0;
  EXPECT_NE(nullptr, queue.WriteSpace(&cb));
}

// The consumer asleep (it answered Empty) is woken by the next commit and by the end of the
// stream, each exactly once: the end of a stream is seen at once, not by a check for silence.
TEST(ReceiveQueueThreads, TheConsumerAsleepIsWokenByTheNextBytesAndByTheEnd) {
  std::vector<uint8_t> heartbeat;
  protocol::EncodeHeartbeat(heartbeat);
  struct Case {
    const char* pszName;
    bool bBytes;  // bytes come, else the stream ends
  } cases[] = {{"bytes", true}, {"the end", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    ReceiveQueue queue(kChunk, 2);
    ASSERT_TRUE(queue.Reserve());
    protocol::Frame frame;
    protocol::DecodeError error;
    int nError = 0;
    ASSERT_EQ(Next::Empty, queue.NextFrame(frame, &error, &nError));
    WakeUps wakeUps;
    std::thread producer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (c.bBytes) {
        // The consumer has not looked after the first: the second asks for no second wake-up.
        for (int i = 0; i < 2; ++i) {
          size_t cbFree = 0;
          uint8_t* p = queue.WriteSpace(&cbFree);
          std::memcpy(p, heartbeat.data(), heartbeat.size());
          if (queue.Commit(heartbeat.size())) wakeUps.Post();
        }
      } else {
        if (queue.Finish(0)) wakeUps.Post();
      }
    });
    const bool bWoken = wakeUps.Wait(std::chrono::milliseconds(10000));
    producer.join();
    ASSERT_TRUE(bWoken) << "the consumer was not woken";
    EXPECT_FALSE(wakeUps.Wait(std::chrono::milliseconds(0))) << "woken twice";
    EXPECT_EQ(c.bBytes ? Next::Frame : Next::Ended, queue.NextFrame(frame, &error, &nError));
  }
}

}  // namespace

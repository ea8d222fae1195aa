// ReceiveQueue.h: the bytes of one connection on their way from the receiving thread to the
// thread that delivers them. Pure logic; the one lock inside is the whole hand-over.
//
// The receiving thread (the producer) writes into the free end of the newest chunk and commits
// what it wrote; the delivering thread (the consumer) decodes whole frames in place from the
// oldest chunk. Chunks are allocated as data arrives and freed once delivered, up to a fixed
// bound: at the bound the producer waits for room, TCP holds the server back, and memory stays
// bounded. Chunks are at least one frame of the largest size, and the producer only moves on from
// a full chunk, so a frame lies in one chunk or across the end of one and the start of the next;
// the consumer copies such a frame into a scratch buffer of its own. Chunk sizes are multiples of
// 8 and every frame's length is too, so samples stay 8-aligned wherever a frame lies.
//
// Waking: the producer's Commit and Finish answer true exactly when the consumer has seen
// everything and is waiting to be woken; the producer then posts one wake-up. NextFrame answering
// Empty is what puts the consumer to sleep again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/FrameDecoder.h"

class ReceiveQueue {
 public:
  // cbChunk: a multiple of 8, at least protocol::kMaxFrameSize. Delivered chunks are kept for
  // reuse while no more than nKeepChunks are allocated in all, and freed beyond that.
  ReceiveQueue(size_t cbChunk, size_t nMaxChunks, size_t nKeepChunks = 1);
  ~ReceiveQueue();
  ReceiveQueue(const ReceiveQueue&) = delete;
  ReceiveQueue& operator=(const ReceiveQueue&) = delete;

  // Allocates the first chunk and the consumer's scratch buffer; false when out of memory.
  bool Reserve();

  // ---- Producer

  // Where the next receive may write: the free end of the newest chunk, or a fresh chunk. Null
  // (and *pcb 0) at the bound (or at nLimit chunks, when lower), or when no memory is left for a
  // further chunk.
  uint8_t* WriteSpace(size_t* pcb, size_t nLimit = SIZE_MAX);
  // cb bytes were written at WriteSpace. True when the consumer is to be woken.
  bool Commit(size_t cb);
  // No more bytes will come: nError 0 for a close by the peer, else the socket's error. True when
  // the consumer is to be woken.
  bool Finish(int nError);
  // Waits up to nTimeoutMs for WriteSpace(nLimit) to have room; false when stopped.
  bool WaitForSpace(unsigned nTimeoutMs, size_t nLimit = SIZE_MAX);
  // Ends every wait of the producer; WaitForSpace answers false from then on.
  void Stop();
  bool IsStopped();

  // ---- Consumer

  enum class Next {
    Frame,  // `frame` holds the next frame; its bytes stay valid until the next call
    Empty,  // nothing whole waits; the consumer is asleep until the producer wakes it
    Ended,  // the stream has ended and everything whole was delivered (*pnError: why)
    Error,  // the bytes at the front can never become a valid frame (*pError: why)
  };
  Next NextFrame(protocol::Frame& frame, protocol::DecodeError* pError, int* pnError);

  // Bytes committed and not yet delivered (the frame last handed out counts as delivered).
  size_t Pending();
  // True while the producer is held at the bound.
  bool IsFull();
  // True when less than a chunk's worth waits for the consumer.
  bool IsNearlyDelivered();
  // Chunks allocated: those in the queue and those kept for reuse.
  size_t ChunksHeld();

 private:
  struct Chunk {
    std::unique_ptr<uint64_t[]> pData;  // 8-aligned
    size_t cbFill = 0;                  // written by the producer; read under the lock
    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(pData.get()); }
  };

  std::unique_ptr<Chunk> NewChunk() const;
  void ReleaseDelivered();  // consumer: drops what the previous frame used
  void DropFirstChunk();    // consumer: the oldest chunk is delivered to its end
  void ReleaseExtraSpares();
  void FreeReleased();
  bool HasRoom(size_t nLimit) const;
  Next DecodeStraddling(const uint8_t* pTail, size_t cbTail, const uint8_t* pSecond,
                        size_t cbSecond, protocol::Frame& frame, protocol::DecodeError* pError);

  const size_t m_cbChunk;
  const size_t m_nMaxChunks;
  const size_t m_nKeepChunks;

  std::mutex m_lock;
  std::condition_variable m_space;
  // Under m_lock:
  std::deque<std::unique_ptr<Chunk>> m_chunks;   // oldest first; the producer writes the last
  std::vector<std::unique_ptr<Chunk>> m_spares;  // delivered chunks kept for reuse
  bool m_bEnded = false;
  int m_nEndError = 0;
  bool m_bStopped = false;
  bool m_bFull = false;           // the producer found no room
  bool m_bConsumerAsleep = true;  // the consumer answered Empty and waits for a wake-up
  size_t m_cbCommitted = 0;       // bytes in m_chunks not yet released by the consumer

  // The consumer's own (no lock): its position in the oldest chunk, and what the frame handed
  // out last used (in the oldest chunk, and for a straddling frame in the next one).
  size_t m_nOffset = 0;
  size_t m_cbLastInFirst = 0;
  size_t m_cbLastInSecond = 0;
  std::unique_ptr<uint64_t[]> m_pScratch;          // a frame that straddles two chunks, 8-aligned
  std::vector<std::unique_ptr<Chunk>> m_released;  // filled under m_lock, freed without it
};

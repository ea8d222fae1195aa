// ReceiveQueue.cpp: the hand-over between the receiving thread and the delivering thread.
#include "component/ReceiveQueue.h"

#include <chrono>
#include <cstring>
#include <new>

#include "protocol/Protocol.h"

namespace {

uint32_t ReadLength(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

ReceiveQueue::ReceiveQueue(size_t cbChunk, size_t nMaxChunks, size_t nKeepChunks)
    : m_cbChunk(cbChunk),
      m_nMaxChunks(nMaxChunks < 2 ? 2 : nMaxChunks),
      m_nKeepChunks(nKeepChunks < 1 ? 1 : nKeepChunks) {}

ReceiveQueue::~ReceiveQueue() = default;

bool ReceiveQueue::Reserve() {
  m_pScratch.reset(new (std::nothrow) uint64_t[protocol::kMaxFrameSize / 8 + 1]);
  std::unique_ptr<Chunk> pChunk = NewChunk();
  if (!m_pScratch || !pChunk) return false;
  std::lock_guard<std::mutex> guard(m_lock);
  m_chunks.push_back(std::move(pChunk));
  return true;
}

// Under m_lock.
bool ReceiveQueue::HasRoom(size_t nLimit) const {
  const size_t nChunks = nLimit < m_nMaxChunks ? nLimit : m_nMaxChunks;
  return m_chunks.empty() || m_chunks.back()->cbFill < m_cbChunk || m_chunks.size() < nChunks;
}

uint8_t* ReceiveQueue::WriteSpace(size_t* pcb, size_t nLimit) {
  *pcb = 0;
  std::unique_lock<std::mutex> guard(m_lock);
  if (m_bStopped) return nullptr;
  if (!HasRoom(nLimit)) {
    m_bFull = true;
    return nullptr;
  }
  if (m_chunks.empty() || m_chunks.back()->cbFill == m_cbChunk) {
    std::unique_ptr<Chunk> pChunk;
    if (!m_spares.empty()) {
      pChunk = std::move(m_spares.back());
      m_spares.pop_back();
    } else {
      // Only this thread adds chunks, so the room found stays while the lock is let go for the
      // allocation and its first touch.
      guard.unlock();
      pChunk = NewChunk();
      guard.lock();
      if (!pChunk) {  // no memory for more: wait as at the bound
        m_bFull = true;
        return nullptr;
      }
    }
    pChunk->cbFill = 0;
    m_chunks.push_back(std::move(pChunk));
  }
  m_bFull = false;
  Chunk& last = *m_chunks.back();
  *pcb = m_cbChunk - last.cbFill;
  return last.Bytes() + last.cbFill;
}

// A chunk whose pages are all touched: under Wine a receive into pages never touched took about
// 13 ms for 4 MiB, against 1.5 ms for touching them first.
std::unique_ptr<ReceiveQueue::Chunk> ReceiveQueue::NewChunk() const {
  std::unique_ptr<Chunk> pChunk(new (std::nothrow) Chunk);
  if (pChunk) pChunk->pData.reset(new (std::nothrow) uint64_t[m_cbChunk / 8]);
  if (!pChunk || !pChunk->pData) return nullptr;
  constexpr size_t kPageBytes = 4096;
  volatile uint8_t* pBytes = pChunk->Bytes();
  for (size_t i = 0; i < m_cbChunk; i += kPageBytes) pBytes[i] = 0;
  return pChunk;
}

bool ReceiveQueue::Commit(size_t cb) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_chunks.back()->cbFill += cb;
  m_cbCommitted += cb;
  bool bWake = m_bConsumerAsleep;
  m_bConsumerAsleep = false;
  return bWake;
}

bool ReceiveQueue::Finish(int nError) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bEnded = true;
  m_nEndError = nError;
  bool bWake = m_bConsumerAsleep;
  m_bConsumerAsleep = false;
  return bWake;
}

bool ReceiveQueue::WaitForSpace(unsigned nTimeoutMs, size_t nLimit) {
  std::unique_lock<std::mutex> guard(m_lock);
  m_space.wait_for(guard, std::chrono::milliseconds(nTimeoutMs),
                   [this, nLimit] { return m_bStopped || HasRoom(nLimit); });
  return !m_bStopped;
}

void ReceiveQueue::Stop() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bStopped = true;
  m_space.notify_all();
}

bool ReceiveQueue::IsStopped() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bStopped;
}

size_t ReceiveQueue::Pending() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_cbCommitted - m_cbLastInFirst - m_cbLastInSecond;
}

bool ReceiveQueue::IsFull() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bFull;
}

bool ReceiveQueue::IsNearlyDelivered() { return Pending() < m_cbChunk; }

size_t ReceiveQueue::ChunksHeld() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_chunks.size() + m_spares.size();
}

// Under m_lock.
void ReceiveQueue::ReleaseDelivered() {
  m_cbCommitted -= m_cbLastInFirst + m_cbLastInSecond;
  m_nOffset += m_cbLastInFirst;
  if (m_cbLastInSecond > 0) {  // the oldest chunk was used up by a straddling frame
    DropFirstChunk();
    m_nOffset = m_cbLastInSecond;
  }
  m_cbLastInFirst = 0;
  m_cbLastInSecond = 0;
  // A full chunk that is not the newest and is delivered to its end goes.
  while (m_chunks.size() > 1 && m_nOffset == m_cbChunk) {
    DropFirstChunk();
    m_nOffset = 0;
  }
}

// Under m_lock. While a backlog remains, the chunk is kept for the producer, which is then filling
// the queue at the socket's speed: freeing chunks only to allocate and touch new ones made both
// threads wait on the memory manager's lock under Wine. What is not kept is freed by the consumer
// after the lock is let go (FreeReleased).
void ReceiveQueue::DropFirstChunk() {
  std::unique_ptr<Chunk>& pDone = m_chunks.front();
  if (m_chunks.size() + m_spares.size() <= m_nKeepChunks || m_cbCommitted >= m_cbChunk)
    m_spares.push_back(std::move(pDone));
  else
    m_released.push_back(std::move(pDone));
  m_chunks.pop_front();
  m_space.notify_all();
}

// Under m_lock: delivery has caught up, so the spares a backlog kept beyond the usual number go.
void ReceiveQueue::ReleaseExtraSpares() {
  while (m_spares.size() > 0 && m_chunks.size() + m_spares.size() > m_nKeepChunks) {
    m_released.push_back(std::move(m_spares.back()));
    m_spares.pop_back();
  }
}

// Consumer, without the lock.
void ReceiveQueue::FreeReleased() { m_released.clear(); }

ReceiveQueue::Next ReceiveQueue::NextFrame(protocol::Frame& frame, protocol::DecodeError* pError,
                                           int* pnError) {
  *pError = protocol::DecodeError::None;
  *pnError = 0;
  for (;;) {
    Chunk* pFirst = nullptr;
    Chunk* pSecond = nullptr;
    size_t cbFirst = 0, cbSecond = 0, cbCommitted = 0;
    bool bEnded = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      ReleaseDelivered();
      pFirst = m_chunks.front().get();
      cbFirst = pFirst->cbFill;
      if (m_chunks.size() > 1) {
        pSecond = m_chunks[1].get();
        cbSecond = pSecond->cbFill;
      }
      bEnded = m_bEnded;
      *pnError = m_nEndError;
      cbCommitted = m_cbCommitted;
    }
    FreeReleased();
    const size_t cbTail = cbFirst - m_nOffset;
    if (cbTail > 0) {
      size_t cbUsed = 0;
      protocol::DecodeStatus status =
          protocol::DecodeFrame(pFirst->Bytes() + m_nOffset, cbTail, frame, cbUsed, *pError);
      if (status == protocol::DecodeStatus::Ok) {
        m_cbLastInFirst = cbUsed;
        return Next::Frame;
      }
      if (status == protocol::DecodeStatus::Error) return Next::Error;
      if (pSecond != nullptr) {
        Next next = DecodeStraddling(pFirst->Bytes() + m_nOffset, cbTail, pSecond->Bytes(),
                                     cbSecond, frame, pError);
        if (next != Next::Empty) return next;
      }
    }
    // Nothing whole waits.
    if (bEnded) return Next::Ended;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_cbCommitted == cbCommitted && !m_bEnded) {
        m_bConsumerAsleep = true;
        ReleaseExtraSpares();
      } else {
        continue;  // more came meanwhile; look again
      }
    }
    FreeReleased();
    return Next::Empty;
  }
}

// The oldest chunk ends with the first cbTail bytes of a frame (at pTail); the rest is at the
// start of the next chunk (pSecond), which holds cbSecond bytes so far. Empty when the frame is
// not whole yet. Both chunks are the consumer's to free, so no lock is needed to read them.
ReceiveQueue::Next ReceiveQueue::DecodeStraddling(const uint8_t* pTail, size_t cbTail,
                                                  const uint8_t* pSecond, size_t cbSecond,
                                                  protocol::Frame& frame,
                                                  protocol::DecodeError* pError) {
  uint8_t* pScratch = reinterpret_cast<uint8_t*>(m_pScratch.get());
  std::memcpy(pScratch, pTail, cbTail);
  // The frame's declared length, from its header (which could straddle only if chunks were not
  // multiples of 8).
  if (cbTail < protocol::kFrameHeaderSize) {
    const size_t cbHead = protocol::kFrameHeaderSize - cbTail;
    if (cbSecond < cbHead) return Next::Empty;
    std::memcpy(pScratch + cbTail, pSecond, cbHead);
  }
  const size_t cbFrame = ReadLength(pScratch);
  size_t cbUsed = 0;
  if (cbFrame <= cbTail || cbFrame > protocol::kMaxFrameSize) {
    // Not a length that could be waiting for more: let the decoder say what is wrong.
    if (protocol::DecodeFrame(pScratch, protocol::kFrameHeaderSize, frame, cbUsed, *pError) ==
        protocol::DecodeStatus::Error)
      return Next::Error;
    *pError = protocol::DecodeError::BadLength;
    return Next::Error;
  }
  const size_t cbRest = cbFrame - cbTail;
  if (cbSecond < cbRest) return Next::Empty;
  std::memcpy(pScratch + cbTail, pSecond, cbRest);
  protocol::DecodeStatus status = protocol::DecodeFrame(pScratch, cbFrame, frame, cbUsed, *pError);
  if (status != protocol::DecodeStatus::Ok || cbUsed != cbFrame) {
    if (*pError == protocol::DecodeError::None) *pError = protocol::DecodeError::BadLength;
    return Next::Error;
  }
  m_cbLastInFirst = cbTail;
  m_cbLastInSecond = cbRest;
  return Next::Frame;
}

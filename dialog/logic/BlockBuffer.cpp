#include "dialog/logic/BlockBuffer.h"

#include <cstring>
#include <new>

namespace dumper {

namespace {

constexpr std::size_t kSampleBytes = 8;

// The end of the longest piece of whole lines or samples that starts at data[from] and is at most
// cbMost bytes long, or of the shortest whole piece when none is that short; never past cb. The
// bytes from data[from] on begin with a whole line or sample.
std::size_t PieceEnd(const char* data, std::size_t from, std::size_t cb, std::size_t cbMost,
                     BlockForm form) {
  if (cb - from <= cbMost) return cb;
  if (form == BlockForm::kSamples) {
    const std::size_t cbPiece = cbMost / kSampleBytes * kSampleBytes;
    return from + (cbPiece > 0 ? cbPiece : kSampleBytes);
  }
  for (std::size_t at = from + cbMost; at > from; --at) {
    if (data[at - 1] == '\n') return at;
  }
  const void* pLineEnd = std::memchr(data + from, '\n', cb - from);
  return pLineEnd ? static_cast<std::size_t>(static_cast<const char*>(pLineEnd) - data) + 1 : cb;
}

// One write call; a write that did not go out whole is cut back off the file.
bool WriteOnceWhole(BlockBuffer& buffer, BlockSink& sink, const char* pData, std::size_t cb) {
  if (sink.WriteOnce(pData, cb)) {
    buffer.nWholeBytes += cb;
    return true;
  }
  buffer.bCutPending = true;
  FinishCutBack(buffer, sink);
  return false;
}

// After a failed write of data: the same bytes again in pieces, each half as long as the one that
// failed before it, until a piece of one line or sample fails. True when every piece went out.
// Bytes that hold no line end are one line: they are not tried again.
bool WriteInPieces(BlockBuffer& buffer, BlockSink& sink, const char* pData, std::size_t cb,
                   BlockForm form) {
  if (PieceEnd(pData, 0, cb, 0, form) == cb) return false;
  std::size_t at = 0;
  std::size_t cbMost = cb / 2;
  while (at < cb && !buffer.bCutPending) {
    const std::size_t end = PieceEnd(pData, at, cb, cbMost, form);
    if (WriteOnceWhole(buffer, sink, pData + at, end - at)) {
      at = end;
    } else if (end == PieceEnd(pData, at, cb, 0, form)) {
      return false;
    } else {
      cbMost = (end - at) / 2;
    }
  }
  return at == cb;
}

// A write that does not go out whole leaves the file ending at a whole line or sample.
bool WriteWhole(BlockBuffer& buffer, BlockSink& sink, const char* pData, std::size_t cb,
                BlockForm form) {
  if (WriteOnceWhole(buffer, sink, pData, cb)) return true;
  return WriteInPieces(buffer, sink, pData, cb, form);
}

}  // namespace

bool AllocateBlockBuffer(BlockBuffer& buffer, std::size_t cbCapacity, std::uint64_t nFileBytes) {
  FreeBlockBuffer(buffer);
  buffer.pData = new (std::nothrow) char[cbCapacity];
  if (!buffer.pData) return false;
  buffer.cbCapacity = cbCapacity;
  buffer.nWholeBytes = nFileBytes;
  return true;
}

void FreeBlockBuffer(BlockBuffer& buffer) {
  delete[] buffer.pData;
  buffer = BlockBuffer{};
}

BlockRoom MakeRoom(BlockBuffer& buffer, BlockSink& sink, std::size_t cbMax, BlockForm form) {
  const bool bSameForm = buffer.cbHeld == 0 || buffer.form == form;
  if (!bSameForm || cbMax > buffer.cbCapacity - buffer.cbHeld) {
    if (!WriteOutBlocks(buffer, sink)) return BlockRoom::kFailed;
  }
  buffer.form = form;
  return cbMax <= buffer.cbCapacity ? BlockRoom::kInBuffer : BlockRoom::kOnItsOwn;
}

void CommitBlock(BlockBuffer& buffer, std::size_t cb) { buffer.cbHeld += cb; }

bool WriteBlockOnItsOwn(BlockBuffer& buffer, BlockSink& sink, const char* pData, std::size_t cb,
                        BlockForm form) {
  return WriteWhole(buffer, sink, pData, cb, form);
}

bool AppendBlock(BlockBuffer& buffer, BlockSink& sink, const char* pData, std::size_t cb,
                 BlockForm form) {
  switch (MakeRoom(buffer, sink, cb, form)) {
    case BlockRoom::kInBuffer:
      std::memcpy(buffer.pData + buffer.cbHeld, pData, cb);
      CommitBlock(buffer, cb);
      return true;
    case BlockRoom::kOnItsOwn:
      return WriteBlockOnItsOwn(buffer, sink, pData, cb, form);
    case BlockRoom::kFailed:
      break;
  }
  return false;
}

bool WriteOutBlocks(BlockBuffer& buffer, BlockSink& sink) {
  if (buffer.cbHeld == 0) return true;
  const std::size_t cb = buffer.cbHeld;
  buffer.cbHeld = 0;
  return WriteWhole(buffer, sink, buffer.pData, cb, buffer.form);
}

bool FinishCutBack(BlockBuffer& buffer, BlockSink& sink) {
  if (buffer.bCutPending && sink.CutBackTo(buffer.nWholeBytes)) buffer.bCutPending = false;
  return !buffer.bCutPending;
}

}  // namespace dumper

#include "dialog/logic/BlockBuffer.h"

#include <cstring>
#include <new>

namespace dumper {

namespace {

// A write that did not go out whole leaves the file as it was before the write.
bool WriteWhole(BlockBuffer& buffer, BlockSink& sink, const char* pData, std::size_t cb) {
  if (sink.WriteOnce(pData, cb)) {
    buffer.nWholeBytes += cb;
    return true;
  }
  buffer.bCutPending = true;
  FinishCutBack(buffer, sink);
  return false;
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

BlockRoom MakeRoom(BlockBuffer& buffer, BlockSink& sink, std::size_t cbMax) {
  if (cbMax <= buffer.cbCapacity - buffer.cbHeld) return BlockRoom::kInBuffer;
  if (!WriteOutBlocks(buffer, sink)) return BlockRoom::kFailed;
  return cbMax <= buffer.cbCapacity ? BlockRoom::kInBuffer : BlockRoom::kOnItsOwn;
}

void CommitBlock(BlockBuffer& buffer, std::size_t cb) { buffer.cbHeld += cb; }

bool WriteBlockOnItsOwn(BlockBuffer& buffer, BlockSink& sink, const char* pData, std::size_t cb) {
  return WriteWhole(buffer, sink, pData, cb);
}

bool AppendBlock(BlockBuffer& buffer, BlockSink& sink, const char* pData, std::size_t cb) {
  switch (MakeRoom(buffer, sink, cb)) {
    case BlockRoom::kInBuffer:
      std::memcpy(buffer.pData + buffer.cbHeld, pData, cb);
      CommitBlock(buffer, cb);
      return true;
    case BlockRoom::kOnItsOwn:
      return WriteBlockOnItsOwn(buffer, sink, pData, cb);
    case BlockRoom::kFailed:
      break;
  }
  return false;
}

bool WriteOutBlocks(BlockBuffer& buffer, BlockSink& sink) {
  if (buffer.cbHeld == 0) return true;
  const std::size_t cb = buffer.cbHeld;
  buffer.cbHeld = 0;
  return WriteWhole(buffer, sink, buffer.pData, cb);
}

bool FinishCutBack(BlockBuffer& buffer, BlockSink& sink) {
  if (buffer.bCutPending && sink.CutBackTo(buffer.nWholeBytes)) buffer.bCutPending = false;
  return !buffer.bCutPending;
}

}  // namespace dumper

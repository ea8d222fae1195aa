// BlockBuffer.h: what a dump file hands to the system, a whole block at a time, so that the
// file on disk always ends at the end of a block (a whole line, a whole sample).
//
//   BlockBuffer        one file's buffer of whole formatted blocks; all-zero means no storage
//   BlockSink          the file itself: one write call, and cutting the file back
//   MakeRoom           room for the next block in the buffer, or word that it goes on its own
//   AppendBlock        a block of bytes, buffered or written on its own
//   WriteOutBlocks     the buffer's blocks with one write call (the flush)
//
// Blocks are never split between two writes: when the next block does not fit behind the ones
// held, those go out first, and a block larger than the whole buffer goes out in one call of its
// own. A failed or short write cuts the file back to the end of the last write that went out
// whole, so a reader never meets the start of a block without its end. Then the same bytes go
// out again in smaller pieces of whole lines or whole samples, halved at each failure, so that a
// full disk still takes every whole line or sample that fits; the file is cut back to the end of
// the last piece that went out whole.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dumper {

// What a block holds, so that a write can be split between two lines or two samples: text
// lines, each ending in a line feed, or raw doubles of 8 bytes.
enum class BlockForm : unsigned char { kLines, kSamples };

struct BlockBuffer {
  char* pData;         // the storage; null when none is allocated
  std::size_t cbHeld;  // bytes of whole blocks held, not yet written
  std::size_t cbCapacity;
  std::uint64_t nWholeBytes;  // the file's length up to the end of the last write done whole
  bool bCutPending;           // a failed write could not be cut back yet
  BlockForm form;             // the form of the blocks held: one form at a time
};

class BlockSink {
 public:
  // Hands cb bytes to the system in one call; true only when every byte was written.
  virtual bool WriteOnce(const char* pData, std::size_t cb) = 0;
  // Cuts the file back to its first nBytes bytes; true when done.
  virtual bool CutBackTo(std::uint64_t nBytes) = 0;

 protected:
  ~BlockSink() = default;
};

// Gives the buffer cbCapacity bytes of storage, for a file that holds nFileBytes already.
// False when the storage cannot be had.
bool AllocateBlockBuffer(BlockBuffer& buffer, std::size_t cbCapacity, std::uint64_t nFileBytes);
// Frees the storage and empties the buffer (what it held is dropped: write it out first).
void FreeBlockBuffer(BlockBuffer& buffer);

enum class BlockRoom {
  kInBuffer,  // write the block at pData + cbHeld, then CommitBlock
  kOnItsOwn,  // the block is larger than the buffer, which is now empty: WriteBlockOnItsOwn
  kFailed,    // writing out the held blocks failed; the file was cut back
};

// Room for a block of at most cbMax bytes in the given form. Blocks of the other form held go
// out first, so that the buffer holds one form.
BlockRoom MakeRoom(BlockBuffer& buffer, BlockSink& sink, std::size_t cbMax, BlockForm form);
// Counts cb bytes, written at pData + cbHeld after kInBuffer, as held.
void CommitBlock(BlockBuffer& buffer, std::size_t cb);
// One block with one write call, after kOnItsOwn. False when it failed (the file was cut back).
bool WriteBlockOnItsOwn(BlockBuffer& buffer, BlockSink& sink, const char* pData, std::size_t cb,
                        BlockForm form);

// A block of ready bytes: copied into the buffer when it fits there, otherwise written straight
// from pData. False when a write failed (the file was cut back).
bool AppendBlock(BlockBuffer& buffer, BlockSink& sink, const char* pData, std::size_t cb,
                 BlockForm form);

// Writes what the buffer holds with one call (in pieces after a failure). False when it failed
// (the file ends at the last whole piece, and the rest of what the buffer held is dropped).
bool WriteOutBlocks(BlockBuffer& buffer, BlockSink& sink);

// Tries again to cut the file back after a failed write whose cut failed too. True when nothing
// is left to cut.
bool FinishCutBack(BlockBuffer& buffer, BlockSink& sink);

}  // namespace dumper

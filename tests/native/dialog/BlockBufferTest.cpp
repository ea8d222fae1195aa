#include "dialog/logic/BlockBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace dumper {
namespace {

// The blocks below hold no line end, so that a failed write of them is never split into pieces.
constexpr BlockForm kLines = BlockForm::kLines;

// A file in memory that records every write call, and can be told to fail one of them: a short
// write first lands some of its bytes, as a full disk does.
class FakeFile final : public BlockSink {
 public:
  std::string bytes;
  std::vector<std::size_t> writes;    // the size of each write call
  std::vector<const char*> sources;   // where each write took its bytes from
  int nFailAt = -1;                   // the index of the write call that fails
  std::size_t cbLandedOnFailure = 0;  // what of the failing write still reaches the file
  int nCutFailures = 0;               // cut-back calls that fail before one works
  std::size_t cbDisk = SIZE_MAX;      // the file's room on its disk: a longer write lands in part
  std::size_t nFirstFull = SIZE_MAX;  // the index of the first write that found the disk full

  bool WriteOnce(const char* pData, std::size_t cb) override {
    const int nIndex = static_cast<int>(writes.size());
    writes.push_back(cb);
    sources.push_back(pData);
    if (bytes.size() + cb > cbDisk) {
      nFirstFull = std::min(nFirstFull, writes.size() - 1);
      bytes.append(pData, cbDisk - bytes.size());
      return false;
    }
    if (nIndex == nFailAt) {
      bytes.append(pData, std::min(cb, cbLandedOnFailure));
      return false;
    }
    bytes.append(pData, cb);
    return true;
  }

  bool CutBackTo(std::uint64_t nBytes) override {
    if (nCutFailures > 0) {
      --nCutFailures;
      return false;
    }
    if (nBytes > bytes.size()) return false;
    bytes.resize(static_cast<std::size_t>(nBytes));
    return true;
  }
};

struct Buffer {
  BlockBuffer b{};
  Buffer(std::size_t cbCapacity, std::uint64_t nFileBytes) {
    EXPECT_TRUE(AllocateBlockBuffer(b, cbCapacity, nFileBytes));
  }
  ~Buffer() { FreeBlockBuffer(b); }
};

// Blocks of sizes around the buffer's, from one byte to several buffers.
std::vector<std::string> RandomBlocks(std::size_t cbCapacity, int nBlocks, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 9);
  std::vector<std::string> blocks;
  for (int i = 0; i < nBlocks; ++i) {
    std::size_t cb;
    switch (pick(rng)) {
      case 0:
        cb = cbCapacity + 1 + rng() % (3 * cbCapacity);
        break;  // larger than the buffer
      case 1:
        cb = cbCapacity;
        break;
      default:
        cb = 1 + rng() % (cbCapacity / 3);
        break;
    }
    blocks.emplace_back(cb, static_cast<char>('a' + i % 26));
  }
  return blocks;
}

TEST(BlockBuffer, EveryWriteEndsAtABlockEndAndKeepsTheOrder) {
  constexpr std::size_t kCapacity = 1000;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string earlier = "earlier\r\n";
    FakeFile file;
    file.bytes = earlier;
    Buffer buffer(kCapacity, earlier.size());
    std::mt19937 rng(seed);
    const std::vector<std::string> blocks = RandomBlocks(kCapacity, 200, seed);
    std::set<std::size_t> blockEnds = {earlier.size()};
    std::string expected = earlier;
    for (const std::string& block : blocks) {
      ASSERT_TRUE(AppendBlock(buffer.b, file, block.data(), block.size(), kLines));
      expected += block;
      blockEnds.insert(expected.size());
      if (rng() % 7 == 0) {
        ASSERT_TRUE(WriteOutBlocks(buffer.b, file));  // the timer's flush
      }
    }
    ASSERT_TRUE(WriteOutBlocks(buffer.b, file));
    EXPECT_EQ(file.bytes, expected);
    EXPECT_EQ(buffer.b.nWholeBytes, expected.size());
    std::size_t at = earlier.size();
    for (std::size_t i = 0; i < file.writes.size(); ++i) {
      at += file.writes[i];
      EXPECT_TRUE(blockEnds.count(at)) << "write " << i << " ends inside a block, at " << at;
      EXPECT_GT(file.writes[i], 0u);
    }
  }
}

// Small blocks collect until the next one does not fit; a block larger than the buffer goes out
// on its own, straight from where it lies, after what was held.
TEST(BlockBuffer, BlocksCollectAndALargeOneGoesOutOnItsOwnUncopied) {
  FakeFile file;
  Buffer buffer(100, 0);
  const std::string small(40, 's'), large(250, 'L');
  ASSERT_TRUE(AppendBlock(buffer.b, file, small.data(), small.size(), kLines));
  ASSERT_TRUE(AppendBlock(buffer.b, file, small.data(), small.size(), kLines));
  EXPECT_TRUE(file.writes.empty());
  ASSERT_TRUE(AppendBlock(buffer.b, file, small.data(), small.size(), kLines));  // 120 > 100
  EXPECT_EQ(file.writes, std::vector<std::size_t>{80});
  ASSERT_TRUE(AppendBlock(buffer.b, file, large.data(), large.size(), kLines));
  EXPECT_EQ(file.writes, (std::vector<std::size_t>{80, 40, 250}));
  EXPECT_EQ(file.sources.back(), large.data());
  EXPECT_EQ(buffer.b.cbHeld, 0u);
  EXPECT_EQ(file.bytes, small + small + small + large);
}

TEST(BlockBuffer, MakeRoomTellsWhereTheNextBlockGoes) {
  FakeFile file;
  Buffer buffer(100, 0);
  EXPECT_EQ(MakeRoom(buffer.b, file, 100, kLines), BlockRoom::kInBuffer);
  CommitBlock(buffer.b, 60);
  EXPECT_EQ(MakeRoom(buffer.b, file, 40, kLines), BlockRoom::kInBuffer);
  EXPECT_TRUE(file.writes.empty());
  EXPECT_EQ(MakeRoom(buffer.b, file, 41, kLines),
            BlockRoom::kInBuffer);  // after writing out the 60
  EXPECT_EQ(file.writes, std::vector<std::size_t>{60});
  EXPECT_EQ(MakeRoom(buffer.b, file, 101, kLines), BlockRoom::kOnItsOwn);
  file.nFailAt = 1;
  CommitBlock(buffer.b, 10);
  EXPECT_EQ(MakeRoom(buffer.b, file, 95, kLines), BlockRoom::kFailed);
}

// Whatever part of a failed write reached the file, the file is cut back to the end of the last
// write that went out whole: what was there before the open, then whole blocks only.
TEST(BlockBuffer, AFailedWriteLeavesOnlyWholeBlocks) {
  struct Case {
    const char* what;
    int nFailAt;
    std::size_t cbLanded;
    int nCutFailures;
  };
  const Case cases[] = {
      {"the first write fails, nothing lands", 0, 0, 0},
      {"the first write is short", 0, 37, 0},
      {"a later buffer write is short", 3, 512, 0},
      {"a large block's own write is short", -2, 700, 0},
      {"the cut fails once, then works at close", 2, 99, 1},
  };
  constexpr std::size_t kCapacity = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string earlier = "1.000000e+00\r\n";
    FakeFile file;
    file.bytes = earlier;
    file.cbLandedOnFailure = c.cbLanded;
    file.nCutFailures = c.nCutFailures;
    Buffer buffer(kCapacity, earlier.size());
    const std::vector<std::string> blocks = RandomBlocks(kCapacity, 60, 7);
    // -2: the first write of a block larger than the buffer.
    int nFailAt = c.nFailAt;
    if (nFailAt == -2) {
      FakeFile probe;
      Buffer dry(kCapacity, 0);
      for (const std::string& block : blocks) {
        if (block.size() > kCapacity) {
          WriteOutBlocks(dry.b, probe);
          nFailAt = static_cast<int>(probe.writes.size());
          break;
        }
        AppendBlock(dry.b, probe, block.data(), block.size(), kLines);
      }
    }
    file.nFailAt = nFailAt;
    std::set<std::size_t> blockEnds = {earlier.size()};
    std::size_t cbAll = earlier.size();
    bool bOk = true;
    for (const std::string& block : blocks) {
      bOk = AppendBlock(buffer.b, file, block.data(), block.size(), kLines);
      if (!bOk) break;
      cbAll += block.size();
      blockEnds.insert(cbAll);
    }
    if (bOk) bOk = WriteOutBlocks(buffer.b, file);
    ASSERT_FALSE(bOk) << "the failure never came";
    EXPECT_EQ(buffer.b.bCutPending, c.nCutFailures > 0);
    EXPECT_TRUE(FinishCutBack(buffer.b, file));  // the retry at close
    EXPECT_EQ(file.bytes.size(), buffer.b.nWholeBytes);
    EXPECT_TRUE(blockEnds.count(file.bytes.size())) << file.bytes.size();
    EXPECT_EQ(file.bytes.compare(0, earlier.size(), earlier), 0);
    EXPECT_EQ(buffer.b.cbHeld, 0u);
  }
}

// Text blocks of whole lines of 13 to 16 bytes ("%e" and CR LF, or LF alone), each ending in a
// line end.
std::vector<std::string> LineBlocks(int nBlocks, std::size_t nMaxLines, bool bCrLf, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> blocks;
  for (int i = 0; i < nBlocks; ++i) {
    std::string block;
    const std::size_t nLines = 1 + rng() % nMaxLines;
    for (std::size_t n = 0; n < nLines; ++n) {
      block += std::string(rng() % 2 ? "-" : "") + "1.234567e-0" + std::to_string(rng() % 10) +
               (rng() % 3 ? "" : "0") + (bCrLf ? "\r\n" : "\n");
    }
    blocks.push_back(block);
  }
  return blocks;
}

// A disk that fills while the buffer, or a block larger than it, goes out: the file keeps every
// whole line or sample that fits, and nothing cut. A written unit is at most 16 bytes (a line)
// or 8 (a sample), so the file ends less than that short of the disk's room; the pieces halve at
// each failure, so a full disk costs a few dozen write calls, not one per line.
TEST(BlockBuffer, AFullDiskTakesEveryWholeLineOrSampleThatFits) {
  struct Case {
    const char* what;
    BlockForm form;
    std::size_t nMaxLines;  // per block; samples for the binary form
    bool bCrLf;
  };
  const Case cases[] = {
      {"text, CR LF, blocks within the buffer", BlockForm::kLines, 40, true},
      {"text, LF alone", BlockForm::kLines, 40, false},
      {"text, blocks larger than the buffer", BlockForm::kLines, 900, true},
      {"binary, blocks within the buffer", BlockForm::kSamples, 50, false},
      {"binary, blocks larger than the buffer", BlockForm::kSamples, 2000, false},
  };
  constexpr std::size_t kCapacity = 4096;
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
      std::vector<std::string> blocks;
      if (c.form == BlockForm::kLines) {
        blocks = LineBlocks(200, c.nMaxLines, c.bCrLf, seed);
      } else {
        std::mt19937 rng(seed);
        for (int i = 0; i < 200; ++i) {
          std::string block(8 * (1 + rng() % c.nMaxLines), '\0');
          for (char& ch : block) ch = static_cast<char>(rng());  // line feeds among them
          blocks.push_back(block);
        }
      }
      std::string all;
      for (const std::string& block : blocks) all += block;
      FakeFile file;
      file.cbDisk = 1000 + std::mt19937(seed)() % (all.size() / 2);
      Buffer buffer(kCapacity, 0);
      bool bOk = true;
      for (const std::string& block : blocks) {
        bOk = AppendBlock(buffer.b, file, block.data(), block.size(), c.form);
        if (!bOk) break;
      }
      if (bOk) bOk = WriteOutBlocks(buffer.b, file);
      ASSERT_FALSE(bOk) << "the disk never filled";
      const std::size_t cbUnit = c.form == BlockForm::kLines ? 16 : 8;
      EXPECT_EQ(all.compare(0, file.bytes.size(), file.bytes), 0) << "not the data from the first";
      EXPECT_EQ(buffer.b.nWholeBytes, file.bytes.size());
      EXPECT_GT(file.bytes.size() + cbUnit, file.cbDisk) << "room for a whole unit was left";
      if (c.form == BlockForm::kLines) {
        EXPECT_EQ(file.bytes.back(), '\n') << "a cut line";
      } else {
        EXPECT_EQ(file.bytes.size() % 8, 0u) << "a cut sample";
      }
      // At most two pieces at each halving of the largest write (below 2^15 bytes here).
      ASSERT_LT(file.nFirstFull, file.writes.size());
      EXPECT_LE(file.writes.size() - file.nFirstFull, 2u * 15 + 2) << "one write per line?";
    }
  }
}

// Pieces of whole lines and whole samples need one form in the buffer: a block of the other form
// sends what the buffer holds out first, so that no write mixes them.
TEST(BlockBuffer, ABlockOfTheOtherFormSendsTheHeldOnesOutFirst) {
  FakeFile file;
  Buffer buffer(100, 0);
  const std::string line = "1.000000e+00\r\n", sample(8, '\n');
  ASSERT_TRUE(AppendBlock(buffer.b, file, line.data(), line.size(), BlockForm::kLines));
  ASSERT_TRUE(AppendBlock(buffer.b, file, sample.data(), sample.size(), BlockForm::kSamples));
  EXPECT_EQ(file.writes, std::vector<std::size_t>{line.size()});
  ASSERT_TRUE(AppendBlock(buffer.b, file, sample.data(), sample.size(), BlockForm::kSamples));
  ASSERT_TRUE(AppendBlock(buffer.b, file, line.data(), line.size(), BlockForm::kLines));
  EXPECT_EQ(file.writes, (std::vector<std::size_t>{line.size(), 2 * sample.size()}));
  // A full disk within the samples cuts back to a whole sample, not a line's byte count.
  file.cbDisk = file.bytes.size() + line.size() + 3;
  ASSERT_TRUE(AppendBlock(buffer.b, file, sample.data(), sample.size(), BlockForm::kSamples));
  ASSERT_TRUE(AppendBlock(buffer.b, file, sample.data(), sample.size(), BlockForm::kSamples));
  EXPECT_FALSE(WriteOutBlocks(buffer.b, file));
  EXPECT_EQ(file.bytes, line + sample + sample + line);
}

}  // namespace
}  // namespace dumper

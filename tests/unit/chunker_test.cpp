#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "delta/block_sums.h"
#include "delta/chunk_index.h"
#include "delta/chunker.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {

std::string randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

struct Chunk {
  std::int64_t offset;
  std::string digest;
};

std::vector<Chunk> chunksOf(const std::string& content) {
  std::istringstream in(content);
  std::vector<Chunk> chunks;
  EXPECT_TRUE(cutChunks(in, [&](std::int64_t offset, std::string_view bytes) -> Status {
    chunks.push_back({offset, sha256Hex(bytes)});
    return {};
  }));
  return chunks;
}

struct ChangeCase {
  const char* name;
  double where;  // share of the file where the change begins
  enum { Insert, Delete, Edit } kind;
};

// Boundaries follow the content: an insertion, a deletion or an edit changes only the chunks around it;
// every chunk before it keeps its offset and every chunk after it is found again, moved by the change.
TEST(Chunker, ChangeTouchesOnlyTheChunksAroundIt) {
  const std::string original = randomBytes(6 * 1024 * 1024, 7);
  const std::string patch = randomBytes(3000, 8);
  const ChangeCase cases[] = {
      {"insert at start", 0, ChangeCase::Insert}, {"insert in middle", 0.5, ChangeCase::Insert},
      {"insert at end", 1, ChangeCase::Insert},   {"delete at start", 0, ChangeCase::Delete},
      {"delete in middle", 0.5, ChangeCase::Delete}, {"delete at end", 0.9995, ChangeCase::Delete},
      {"edit at start", 0, ChangeCase::Edit},     {"edit in middle", 0.5, ChangeCase::Edit},
      {"edit at end", 0.9995, ChangeCase::Edit},
  };
  const std::vector<Chunk> before = chunksOf(original);
  std::set<std::string> known;
  for (const Chunk& chunk : before) known.insert(chunk.digest);

  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t at = static_cast<std::size_t>(c.where * static_cast<double>(original.size()));
    std::string changed = original;
    if (c.kind == ChangeCase::Insert) changed.insert(at, patch);
    if (c.kind == ChangeCase::Delete) changed.erase(at, patch.size());
    if (c.kind == ChangeCase::Edit) changed.replace(at, patch.size(), patch);
    const std::vector<Chunk> after = chunksOf(changed);

    std::int64_t changeEnd = static_cast<std::int64_t>(at + (c.kind == ChangeCase::Delete ? 0 : patch.size()));
    int fresh = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
      std::int64_t end = i + 1 < after.size() ? after[i + 1].offset : static_cast<std::int64_t>(changed.size());
      if (known.contains(after[i].digest)) continue;
      ++fresh;
      // A chunk that is new must reach the change (or follow it within one maximal chunk).
      EXPECT_GE(end, static_cast<std::int64_t>(at)) << "chunk at " << after[i].offset;
      EXPECT_LE(after[i].offset, changeEnd + static_cast<std::int64_t>(ChunkerLimits::kMax)) << after[i].offset;
    }
    EXPECT_GE(fresh, 1);
    EXPECT_LE(fresh, 3);
    // Chunks wholly before the change keep their offsets.
    for (std::size_t i = 0; i + 1 < before.size() && before[i + 1].offset <= static_cast<std::int64_t>(at); ++i) {
      ASSERT_LT(i, after.size());
      EXPECT_EQ(after[i].offset, before[i].offset);
      EXPECT_EQ(after[i].digest, before[i].digest);
    }
  }
}

TEST(Chunker, ChunksStayWithinTheLimitsAndNearTheAverage) {
  const std::string content = randomBytes(16 * 1024 * 1024, 11);
  const std::vector<Chunk> chunks = chunksOf(content);
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    std::int64_t length = chunks[i + 1].offset - chunks[i].offset;
    EXPECT_GE(length, ChunkerLimits::kMin);
    EXPECT_LE(length, ChunkerLimits::kMax);
  }
  double average = static_cast<double>(content.size()) / static_cast<double>(chunks.size());
  EXPECT_GT(average, ChunkerLimits::kAverage * 0.75);
  EXPECT_LT(average, ChunkerLimits::kAverage * 1.5);
}

// Content that never meets the cut condition (all zeros) is cut at the maximum.
TEST(Chunker, UniformContentIsCutAtTheMaximum) {
  const std::vector<Chunk> chunks = chunksOf(std::string(1024 * 1024 + 5, '\0'));
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[1].offset, ChunkerLimits::kMax);
  EXPECT_EQ(chunks[4].offset, 4 * ChunkerLimits::kMax);
}

class ChunkIndexFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "chunk-index-source.bin";
    std::ofstream(path_, std::ios::binary) << randomBytes(3 * 1024 * 1024 + 17, 3);
    auto index = indexFile(path_);
    ASSERT_TRUE(index) << index.error().text();
    index_ = *index;
    encoded_ = encodeChunkIndex(index_);
  }
  testing::TempDir dir_;  // one of its own: ctest runs each test of the fixture as a process of its own, side by side
  std::filesystem::path path_;
  ChunkIndex index_;
  std::string encoded_;
};

TEST_F(ChunkIndexFormat, RoundTripsAndDescribesTheFile) {
  EXPECT_EQ(index_.fileSha256, *sha256File(path_));
  EXPECT_EQ(index_.size, 3 * 1024 * 1024 + 17);
  auto decoded = decodeChunkIndex(encoded_, index_.fileSha256, index_.size);
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_EQ(decoded->chunks.size(), index_.chunks.size());
  for (std::size_t i = 0; i < index_.chunks.size(); ++i) {
    EXPECT_EQ(decoded->chunks[i].offset, index_.chunks[i].offset);
    EXPECT_EQ(decoded->chunks[i].length, index_.chunks[i].length);
    EXPECT_EQ(decoded->chunks[i].fast, index_.chunks[i].fast);
    EXPECT_EQ(decoded->chunks[i].sha256, index_.chunks[i].sha256);
  }
  EXPECT_LE(static_cast<std::int64_t>(encoded_.size()), maxChunkIndexBytes(index_.size));
}

TEST_F(ChunkIndexFormat, RefusesAnIndexThatDoesNotFitTheFileWanted) {
  std::string lengthsShort = encoded_;
  lengthsShort[64] = static_cast<char>(lengthsShort[64] - 1);  // the first chunk one byte shorter
  std::string otherLimits = encoded_;
  otherLimits[52] ^= 1;
  const struct {
    const char* name;
    std::string bytes;
    std::string sha;
    std::int64_t size;
  } cases[] = {
      {"other digest", encoded_, sha256Hex("other"), index_.size},
      {"other size", encoded_, index_.fileSha256, index_.size + 1},
      {"cut short", encoded_.substr(0, encoded_.size() - 1), index_.fileSha256, index_.size},
      {"not an index", "<html>404</html>", index_.fileSha256, index_.size},
      {"lengths do not cover the file", lengthsShort, index_.fileSha256, index_.size},
      {"other chunk limits", otherLimits, index_.fileSha256, index_.size},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeChunkIndex(c.bytes, c.sha, c.size)) << c.name;
}


// The block sums cover every chunk block by block, the last block of a chunk shorter.
TEST_F(ChunkIndexFormat, BlockSumsFollowTheChunks) {
  auto sums = encodeBlockSums(path_, index_);
  ASSERT_TRUE(sums) << sums.error().text();
  ASSERT_TRUE(isBlockSumsHeader(std::string_view(*sums).substr(0, kBlockSumsHeaderSize)));
  std::int64_t blocks = 0;
  for (const IndexedChunk& chunk : index_.chunks) blocks += blocksOf(chunk.length);
  ASSERT_EQ(static_cast<std::int64_t>(sums->size()), kBlockSumsHeaderSize + blocks * kBlockSumSize);
  // The first block of the second chunk starts at that chunk, whatever the first chunk's length.
  const std::string content = randomBytes(3 * 1024 * 1024 + 17, 3);
  const IndexedChunk& second = index_.chunks[1];
  BlockSum entry = decodeBlockSum(std::string_view(*sums).substr(
      static_cast<std::size_t>(kBlockSumsHeaderSize + blocksOf(index_.chunks[0].length) * kBlockSumSize), kBlockSumSize));
  std::string_view block = std::string_view(content).substr(static_cast<std::size_t>(second.offset), kBlockSize);
  EXPECT_EQ(entry.strong, strongBlockSum(block));
  EXPECT_EQ(entry.weak, RollingSum(block).value());
}

// A rolled sum is the sum of the window it has reached.
TEST(BlockSums, RollingEqualsTheSumOfTheWindow) {
  const std::string bytes = randomBytes(3 * kBlockSize, 11);
  RollingSum sum(std::string_view(bytes).substr(0, kBlockSize));
  for (std::size_t at = 0; at + kBlockSize < bytes.size(); ++at) {
    sum.roll(static_cast<std::uint8_t>(bytes[at]), static_cast<std::uint8_t>(bytes[at + kBlockSize]));
    ASSERT_EQ(sum.value(), RollingSum(std::string_view(bytes).substr(at + 1, kBlockSize)).value()) << at;
  }
}

// Blocks are found wherever their content lies in the region, at any byte offset, and a short last block
// next to its found neighbour; a changed block is not.
TEST(BlockSums, FindsUnchangedBlocksAtAnyOffset) {
  const std::string old = randomBytes(16 * kBlockSize, 12);
  std::string changed = old.substr(0, 5 * kBlockSize) + "inserted" + old.substr(5 * kBlockSize);
  changed[9 * kBlockSize + 8 + 100] ^= 1;  // the tenth block of the new content differs
  std::vector<BlockSum> sums;
  std::vector<std::uint32_t> lengths;
  for (std::size_t at = 0; at < changed.size(); at += kBlockSize) {
    std::string_view block = std::string_view(changed).substr(at, kBlockSize);
    sums.push_back({RollingSum(block).value(), strongBlockSum(block)});
    lengths.push_back(static_cast<std::uint32_t>(block.size()));
  }
  const std::int64_t regionOffset = 1000;
  std::vector<std::int64_t> found = findBlocks(sums, lengths, old, regionOffset);
  ASSERT_EQ(found.size(), 17u);
  for (std::size_t b = 0; b < 5; ++b) EXPECT_EQ(found[b], regionOffset + static_cast<std::int64_t>(b * kBlockSize)) << b;
  // The sixth block holds the insertion, every later one is shifted by its eight bytes.
  EXPECT_EQ(found[5], -1);
  for (std::size_t b = 6; b < 16; ++b) {
    std::int64_t want = b == 9 ? -1 : regionOffset + static_cast<std::int64_t>(b * kBlockSize) - 8;
    EXPECT_EQ(found[b], want) << b;
  }
  EXPECT_EQ(found[16], regionOffset + static_cast<std::int64_t>(16 * kBlockSize) - 8);  // eight bytes, after the 16th
}

}  // namespace
}  // namespace varnok

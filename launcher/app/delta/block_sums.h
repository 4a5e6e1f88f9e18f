#pragma once

// Block sums of a released file: the publisher writes them beside the chunk index of every file of at least
// 8 MiB. A chunk that changed is often changed only in part (a model edited in place inside a larger chunk),
// so the launcher fetches the sums of the changed chunks only, finds their unchanged blocks anywhere near the
// old chunk's place in the old file with a rolling sum, and asks the network only for the blocks it could
// not find.
//
// Binary, integers little-endian:
//   0   8 bytes   "VNKBLKS1"
//   8   u32       block size (kBlockSize)
//   12  u32       entry size (12)
//   16  one entry per block, chunk after chunk in file order; a chunk's blocks start at the chunk's offset
//       and the last one may be shorter: u32 weak rolling sum, u64 XXH3-64 of the block.
// A chunk's first entry follows from the index: the blocks of all chunks before it.
//
// Like the index, the sums are not signed: a block found through a wrong sum makes its chunk fail its
// SHA-256 from the index, and the file is then downloaded whole.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "delta/chunk_index.h"

namespace varnok {

inline constexpr std::uint32_t kBlockSize = 2048;
inline constexpr std::int64_t kBlockSumsHeaderSize = 16;
inline constexpr std::int64_t kBlockSumSize = 12;

struct BlockSum {
  std::uint32_t weak = 0;
  std::uint64_t strong = 0;
};

// The rsync-style sum of a window of bytes, which moves along by one byte in constant time.
class RollingSum {
 public:
  explicit RollingSum(std::string_view window);
  void roll(std::uint8_t out, std::uint8_t in);
  std::uint32_t value() const { return (b_ << 16) | a_; }

 private:
  std::uint32_t a_ = 0, b_ = 0, length_ = 0;
};

std::uint64_t strongBlockSum(std::string_view block);

// How many blocks a chunk of `length` bytes has.
inline std::int64_t blocksOf(std::uint32_t length) { return (length + kBlockSize - 1) / kBlockSize; }

// The header and every block's sum of `file`, cut along `index` (the file's own index).
Result<std::string> encodeBlockSums(const std::filesystem::path& file, const ChunkIndex& index);

bool isBlockSumsHeader(std::string_view bytes);
BlockSum decodeBlockSum(std::string_view entry);

// Where the service keeps a file's sums, below its base address; content-addressed like the index.
std::string blockSumsPath(std::string_view sha256Hex);

// For each of `blocks` (consecutive blocks of the new file, of `lengths`), the offset in the old file where a
// block with the same content starts, or -1. A full-size block is found anywhere in `region` (the part of
// the old file searched, starting at `regionOffset`); a shorter one (a chunk's last) only next to a found
// neighbour.
std::vector<std::int64_t> findBlocks(const std::vector<BlockSum>& blocks, const std::vector<std::uint32_t>& lengths,
                                     std::string_view region, std::int64_t regionOffset);

}  // namespace varnok

#pragma once

// The chunk index of one released file: what the publisher writes beside every listed file of at least
// 8 MiB, and what the launcher fetches to rebuild a changed file from the old one.
//
// Binary, integers little-endian:
//   0   8 bytes   "VNKCHIX1"
//   8   32 bytes  SHA-256 of the whole file
//   40  u64       file size
//   48  u32 × 3   the chunker's minimum, average and maximum chunk size (an index cut with other limits is
//                 refused: its chunks could never be found in an old file)
//   60  u32       chunk count
//   64  per chunk, in file order, 52 bytes: u32 length, XXH3-128 of the chunk (16 bytes: high half, then low
//       half, each u64), SHA-256 of the chunk (32 bytes)
// A chunk's offset is the sum of the lengths before it, so offsets can't contradict the lengths.
//
// The index is not signed: the rebuilt file is checked against the signed manifest's digest, so a wrong
// index can only cost bytes. The fast XXH3 digest finds old chunks at disk speed; the SHA-256 checks every
// chunk that comes over the network.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnok {

// Files at least this large get a chunk index, and are downloaded as a delta or resumably.
inline constexpr std::int64_t kLargeFileSize = 8 * 1024 * 1024;

struct FastDigest {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const FastDigest&) const = default;
};
FastDigest fastDigest(std::string_view bytes);

struct IndexedChunk {
  std::int64_t offset = 0;
  std::uint32_t length = 0;
  FastDigest fast;
  std::array<std::uint8_t, 32> sha256{};
};

struct ChunkIndex {
  std::string fileSha256;  // 64 lower-case hex digits
  std::int64_t size = 0;
  std::vector<IndexedChunk> chunks;
};

std::string encodeChunkIndex(const ChunkIndex& index);

// Reads an index and refuses one that does not describe the file wanted (its digest and size), that was cut
// with other limits, or whose chunks do not cover the file exactly.
Result<ChunkIndex> decodeChunkIndex(std::string_view bytes, std::string_view wantSha256, std::int64_t wantSize);

// The largest index a file of `size` bytes can have: every chunk but the last is at least the minimum.
std::int64_t maxChunkIndexBytes(std::int64_t size);

// Cuts a whole file and digests every chunk both ways: what the publisher runs.
Result<ChunkIndex> indexFile(const std::filesystem::path& path);

// Where the service keeps a file's index, below its base address: content-addressed, so any static server
// or CDN can hold it.
std::string chunkIndexPath(std::string_view sha256Hex);

}  // namespace varnok

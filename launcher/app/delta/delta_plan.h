#pragma once

// What a changed large file is built from: the stretches of the new file that the old file on disk already
// holds (found by its chunks, cut with the publisher's chunker, and then by the block sums of the chunks that
// changed), and the stretches that must be fetched. A plan is data; fetching and writing are done elsewhere.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "delta/block_sums.h"
#include "delta/chunk_index.h"

namespace varnok {

// Bytes [offset, offset + length) of a file.
struct ByteSpan {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::int64_t end() const { return offset + length; }
  bool operator==(const ByteSpan&) const = default;
};

// A stretch of the new file: copied from the old file at `from`, or fetched (`from` < 0). A stretch of whole
// chunks found in the old file is copied as it is; everything else (fetched bytes, and blocks of a changed
// chunk found in the old file) goes into its chunk, which must match the index's SHA-256 (`checked`).
struct Segment {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::int64_t from = -1;
  bool checked = false;
  std::size_t firstChunk = 0;  // of a stretch of whole chunks
  std::int64_t end() const { return offset + length; }
  bool fetched() const { return from < 0; }
};

struct DeltaPlan {
  std::vector<Segment> segments;  // in file order, from `start` to the end of the file
  std::int64_t start = 0;         // where the building begins: a chunk boundary at or before the resumed length
  std::int64_t fetchBytes = 0;
  std::int64_t reusedBytes = 0;
};

// The chunks of the old file, by length and fast digest, with the offset where each begins.
struct ChunkKey {
  std::uint32_t length;
  FastDigest fast;
  bool operator==(const ChunkKey&) const = default;
};
struct ChunkKeyHash {
  std::size_t operator()(const ChunkKey& key) const { return static_cast<std::size_t>(key.fast.low ^ key.length); }
};
using OldChunks = std::unordered_map<ChunkKey, std::int64_t, ChunkKeyHash>;

// Cuts the old file with the publisher's chunker. `onRead` hears every block read; `name` is for the error texts.
Result<OldChunks> cutOldFile(const std::filesystem::path& old, std::string_view name,
                             const std::function<void(std::size_t)>& onRead);

// Which chunks of `index` come from the old file and which are fetched, building from the last chunk
// boundary at or before `resumeAt`. Fails when the fetch would cost `budget` bytes or more (the whole file's
// download): then the delta is not worth it.
Result<DeltaPlan> planDelta(const ChunkIndex& index, const OldChunks& old, std::int64_t resumeAt, std::int64_t budget);

// The spans of the new file that `plan` fetches, in file order.
std::vector<ByteSpan> fetchedSpans(const DeltaPlan& plan);

// `spans` cut into requests of a few dozen ranges on the kept connection: a small header for any server, and
// a bound on the bytes keeps one broken request from costing much.
std::vector<std::vector<ByteSpan>> rangeRequests(const std::vector<ByteSpan>& spans);

// Replaces the fetched stretches of whole chunks of a plan by the blocks of them that the old file holds near
// the stretch's place, and the rest. It asks for the block sums of those stretches only (and the sums' header),
// takes them as they arrive at their offsets in the sums file, and refines the plan once they are all there.
class BlockRefinement {
 public:
  BlockRefinement(const DeltaPlan& plan, const ChunkIndex& index, std::int64_t oldSize);

  bool empty() const { return searches_.empty(); }
  // The spans of the sums file to ask for: the header, then each stretch's entries.
  std::vector<ByteSpan> ranges() const;
  // Bytes of the sums file at `offset`; bytes between the spans asked for (a server may merge ranges) are skipped.
  Status take(std::int64_t offset, std::string_view data);
  // Fails unless the header is the sums' and every stretch's entries came.
  Status complete() const;
  // Looks for the stretches' blocks in `old` and rewrites `plan` with what was found.
  void apply(DeltaPlan& plan, std::istream& old) const;

 private:
  // A fetched stretch of whole chunks, the part of the old file its blocks are looked for in, and the sums of
  // its blocks as they came.
  struct Search {
    std::size_t segment = 0;
    std::int64_t from = 0, to = 0;  // in the old file
    std::int64_t firstBlock = 0, blocks = 0;
    std::string sums;
  };

  const ChunkIndex& index_;
  std::vector<Search> searches_;
  std::string head_;
};

}  // namespace varnok

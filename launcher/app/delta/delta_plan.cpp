/*
 * Turns the index of a new file's chunks and the old file's contents into a list of stretches to
 * copy or to fetch. cutOldFile() maps chunk digests to old offsets, planDelta() walks the index
 * against that map, and fetchedSpans() with rangeRequests() turn the result into requests.
 * BlockRefinement then narrows the fetched stretches: its constructor picks a window of the old
 * file for each, take() gathers the sums, complete() must succeed, and apply() rewrites the plan.
 * The searches stay in segment order, which take() and apply() both rely on.
 */
#include "delta/delta_plan.h"

#include <fmt/core.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "delta/chunker.h"

namespace varnok {

namespace {

constexpr std::size_t kRangesPerRequest = 48;
// A soft limit: it is tested before a span is added and spans are not split, so a request can run
// over it by its last span.
constexpr std::int64_t kBytesPerRequest = 32 * 1024 * 1024;
// How far around a changed stretch the old file is searched for its blocks, and the most that is read for it.
constexpr std::int64_t kSearchMargin = 1024 * 1024;
constexpr std::int64_t kMaxSearch = 64 * 1024 * 1024;

// Where the sums of the file's block `block` (counted over all chunks) begin in its block sums.
std::int64_t entriesAt(std::int64_t block) { return kBlockSumsHeaderSize + block * kBlockSumSize; }

}  // namespace

Result<OldChunks> cutOldFile(const std::filesystem::path& old, std::string_view name,
                             const std::function<void(std::size_t)>& onRead) {
  std::ifstream in(old, std::ios::binary);
  if (!in) return fail(fmt::format("не удалось открыть старый файл {}", name));
  OldChunks chunks;
  auto cut = cutChunks(
      in,
      [&](std::int64_t offset, std::string_view bytes) -> Status {
        // When the old file repeats a chunk, the first offset is kept; the key is equal, so one
        // copy serves every use.
        chunks.try_emplace(ChunkKey{static_cast<std::uint32_t>(bytes.size()), fastDigest(bytes)}, offset);
        return {};
      },
      onRead);
  if (!cut) return fail(fmt::format("не удалось прочитать старый файл {}", name));
  return chunks;
}

Result<DeltaPlan> planDelta(const ChunkIndex& index, const OldChunks& old, std::int64_t resumeAt, std::int64_t budget) {
  DeltaPlan plan;
  // Skips the chunks that lie wholly before `resumeAt`. With chunks 0–100 and 100–250 and
  // `resumeAt` 180, the second is built again from 100, since a chunk is planned whole.
  std::size_t first = 0;
  while (first < index.chunks.size() && index.chunks[first].offset + index.chunks[first].length <= resumeAt) ++first;
  plan.start = first < index.chunks.size() ? index.chunks[first].offset : index.size;
  for (std::size_t i = first; i < index.chunks.size(); ++i) {
    const IndexedChunk& chunk = index.chunks[i];
    auto found = old.find(ChunkKey{chunk.length, chunk.fast});
    std::int64_t from = found == old.end() ? -1 : found->second;
    Segment* last = plan.segments.empty() ? nullptr : &plan.segments.back();
    // Fetched chunks join whenever they follow each other; copied ones only if they are also
    // adjacent in the old file. After a copy of old bytes 500–600, a chunk found at 600 extends
    // it, and one found at 700 starts a new segment.
    bool joins = last && (from < 0 ? last->fetched() : !last->fetched() && last->from + last->length == from);
    if (joins) {
      last->length += chunk.length;
    } else {
      plan.segments.push_back({chunk.offset, chunk.length, from, from < 0, i});
    }
    (from < 0 ? plan.fetchBytes : plan.reusedBytes) += chunk.length;
  }
  // The budget can be zero or negative after a resume, so a plan that fetches nothing passes
  // whatever the budget is.
  if (plan.fetchBytes > 0 && plan.fetchBytes >= budget)
    return fail(fmt::format("изменено почти всё: {} из {} байт", plan.fetchBytes, index.size));
  return plan;
}

std::vector<ByteSpan> fetchedSpans(const DeltaPlan& plan) {
  std::vector<ByteSpan> spans;
  for (const Segment& segment : plan.segments)
    if (segment.fetched()) spans.push_back({segment.offset, segment.length});
  return spans;
}

std::vector<std::vector<ByteSpan>> rangeRequests(const std::vector<ByteSpan>& spans) {
  std::vector<std::vector<ByteSpan>> requests;
  std::int64_t bytes = 0;
  for (const ByteSpan& span : spans) {
    // Spans of 20 MiB each go two to a request: the second is added at 20 MiB, below the limit,
    // and the third finds 40 MiB and opens a new one.
    if (requests.empty() || requests.back().size() >= kRangesPerRequest || bytes >= kBytesPerRequest) {
      requests.emplace_back();
      bytes = 0;
    }
    requests.back().push_back(span);
    bytes += span.length;
  }
  return requests;
}

BlockRefinement::BlockRefinement(const DeltaPlan& plan, const ChunkIndex& index, std::int64_t oldSize) : index_(index) {
  // Running totals of blocks before each chunk. The extra last entry lets a stretch that ends with
  // the last chunk be counted by the same subtraction.
  std::vector<std::int64_t> firstBlock(index.chunks.size() + 1, 0);
  for (std::size_t i = 0; i < index.chunks.size(); ++i) firstBlock[i + 1] = firstBlock[i] + blocksOf(index.chunks[i].length);
  for (std::size_t i = 0; i < plan.segments.size(); ++i) {
    const Segment& segment = plan.segments[i];
    if (!segment.fetched()) continue;
    // Around the old file's place for the stretch: between the copies on either side of it.
    std::optional<std::int64_t> from, to;
    // planDelta() joins neighbouring fetched chunks, so the segments beside a fetched one are
    // copies and their `from` is a real offset. A copy of old bytes 0–1000 before and one from
    // 1500 after give the window 1000–1500.
    if (i > 0) from = plan.segments[i - 1].from + plan.segments[i - 1].length;
    else if (segment.offset == 0) from = 0;
    if (i + 1 < plan.segments.size()) to = plan.segments[i + 1].from;
    else if (segment.end() == index.size) to = oldSize;
    if (!from && !to) continue;
    if (!from) from = std::max<std::int64_t>(0, *to - segment.length - kSearchMargin);
    // The copies can stand in another order in the old file. With `from` at 8 MiB, `to` at 2 MiB
    // and a stretch of 1 MiB, the window becomes 8–10 MiB, cut at the old file's end.
    if (!to || *to <= *from) to = std::min(oldSize, *from + segment.length + kSearchMargin);
    // Also drops the empty window left when `from` is already the old file's end. A stretch
    // without a search is fetched whole.
    if (*to - *from < kBlockSize || *to - *from > kMaxSearch) continue;
    std::size_t endChunk = segment.firstChunk;
    while (endChunk < index.chunks.size() && index.chunks[endChunk].offset < segment.end()) ++endChunk;
    searches_.push_back({i, *from, *to, firstBlock[segment.firstChunk],
                         firstBlock[endChunk] - firstBlock[segment.firstChunk], {}});
  }
}

std::vector<ByteSpan> BlockRefinement::ranges() const {
  std::vector<ByteSpan> spans{{0, kBlockSumsHeaderSize}};
  for (const Search& search : searches_)
    spans.push_back({entriesAt(search.firstBlock), search.blocks * kBlockSumSize});
  return spans;
}

// One piece of data may span the header, a gap and several searches' entries, so each pass
// consumes the part that belongs to one of them and moves `at` on.
Status BlockRefinement::take(std::int64_t at, std::string_view data) {
  while (!data.empty()) {
    if (at < kBlockSumsHeaderSize) {
      std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(kBlockSumsHeaderSize - at, static_cast<std::int64_t>(data.size())));
      // Header bytes are kept only when they continue exactly what is held, so a header sent again
      // does not lengthen it.
      if (static_cast<std::int64_t>(head_.size()) == at) head_.append(data.substr(0, take));
      at += static_cast<std::int64_t>(take);
      data.remove_prefix(take);
      continue;
    }
    // The first search whose entries end after `at`; bytes before its entries are skipped.
    auto search = std::find_if(searches_.begin(), searches_.end(),
                               [&](const Search& s) { return entriesAt(s.firstBlock + s.blocks) > at; });
    if (search != searches_.end() && entriesAt(search->firstBlock) > at) {
      std::size_t skip = static_cast<std::size_t>(std::min<std::int64_t>(entriesAt(search->firstBlock) - at, static_cast<std::int64_t>(data.size())));
      at += static_cast<std::int64_t>(skip);
      data.remove_prefix(skip);
      continue;
    }
    // Past the last search everything left is consumed without being stored, which ends the loop.
    const std::int64_t until = search == searches_.end() ? at + static_cast<std::int64_t>(data.size())
                                                         : entriesAt(search->firstBlock + search->blocks);
    std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(until - at, static_cast<std::int64_t>(data.size())));
    if (search != searches_.end()) {
      std::int64_t into = at - entriesAt(search->firstBlock);
      // Entries are appended without their offsets, so a gap or a repeat would shift every later
      // sum onto the wrong block.
      if (into != static_cast<std::int64_t>(search->sums.size())) return fail("суммы блоков пришли не по порядку");
      search->sums.append(data.substr(0, take));
    }
    at += static_cast<std::int64_t>(take);
    data.remove_prefix(take);
  }
  return {};
}

Status BlockRefinement::complete() const {
  if (!isBlockSumsHeader(head_)) return fail("не суммы блоков");
  // apply() slices the sums by block number without checking their length, so it depends on this
  // test.
  for (const Search& search : searches_)
    if (static_cast<std::int64_t>(search.sums.size()) != search.blocks * kBlockSumSize) return fail("суммы блоков пришли не все");
  return {};
}

// `plan` must be the one given to the constructor, unchanged, because the searches refer to its
// segments by index.
void BlockRefinement::apply(DeltaPlan& plan, std::istream& old) const {
  std::vector<Segment> refined;
  std::size_t next = 0;
  std::string region;
  for (std::size_t i = 0; i < plan.segments.size(); ++i) {
    const Segment& segment = plan.segments[i];
    if (next == searches_.size() || searches_[next].segment != i) {
      refined.push_back(segment);
      continue;
    }
    const Search& search = searches_[next++];
    region.resize(static_cast<std::size_t>(search.to - search.from));
    old.seekg(search.from);
    if (!old.read(region.data(), static_cast<std::streamsize>(region.size()))) {
      // A short read leaves the stream failed, and the reads for later stretches would fail too.
      // This stretch just stays fetched whole.
      old.clear();
      refined.push_back(segment);
      continue;
    }
    // The stretch's blocks, chunk by chunk, and where each one is found.
    std::vector<BlockSum> sums;
    std::vector<std::uint32_t> lengths;
    std::vector<std::int64_t> offsets;
    // Visits the same chunks the constructor counted, so the number of sums decoded so far is also
    // the index of the next entry.
    for (std::size_t c = segment.firstChunk; c < index_.chunks.size() && index_.chunks[c].offset < segment.end(); ++c) {
      const IndexedChunk& chunk = index_.chunks[c];
      for (std::uint32_t at = 0; at < chunk.length; at += kBlockSize) {
        sums.push_back(decodeBlockSum(std::string_view(search.sums).substr(sums.size() * kBlockSumSize, kBlockSumSize)));
        // Blocks restart at each chunk, so a chunk of two and a half blocks yields two full
        // lengths and a half one.
        lengths.push_back(std::min(kBlockSize, chunk.length - at));
        offsets.push_back(chunk.offset + at);
      }
    }
    std::vector<std::int64_t> found = findBlocks(sums, lengths, region, search.from);
    for (std::size_t b = 0; b < found.size(); ++b) {
      // Found blocks are marked `checked` too, so their chunk is still verified by SHA-256.
      // `firstChunk` has no meaning in these pieces, so a refined plan can't be given to another
      // BlockRefinement.
      Segment piece{offsets[b], lengths[b], found[b], true, 0};
      Segment* last = refined.empty() ? nullptr : &refined.back();
      // Requiring `checked` keeps a block from merging into a preceding whole-chunk copy, even
      // when it continues it in the old file; merged, it would escape its chunk's check.
      bool joins = last && last->end() == piece.offset && last->checked &&
                   (piece.fetched() ? last->fetched() : !last->fetched() && last->from + last->length == piece.from);
      if (joins) {
        last->length += piece.length;
      } else {
        refined.push_back(piece);
      }
      if (!piece.fetched()) {
        plan.fetchBytes -= piece.length;
        plan.reusedBytes += piece.length;
      }
    }
  }
  // Replaced after the loop, since `segment` refers into the old list until then.
  plan.segments = std::move(refined);
}

}  // namespace varnok

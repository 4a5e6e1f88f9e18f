#include "delta/block_sums.h"

#include <fstream>
#include <unordered_map>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "service/endpoints.h"

namespace varnok {

namespace {

constexpr std::string_view kMagic = "VNKBLKS1";

void putLE(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
std::uint64_t getLE(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  // Starts at the highest byte; the cast keeps bytes of 0x80 and above from being sign-extended.
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace

// a_ is the plain sum of the bytes; b_ weights the first byte by the window length and the last by
// 1. Bytes 1, 2, 3 give a_ = 6 and b_ = 3 + 4 + 3 = 10.
RollingSum::RollingSum(std::string_view window) : length_(static_cast<std::uint32_t>(window.size())) {
  std::uint32_t left = length_;
  for (unsigned char c : window) {
    a_ += c;
    b_ += left-- * c;
  }
  a_ &= 0xffff;
  b_ &= 0xffff;
}

void RollingSum::roll(std::uint8_t out, std::uint8_t in) {
  a_ = (a_ - out + in) & 0xffff;
  // Uses the a_ just updated, so the order matters. Rolling 1, 2, 3 on to 2, 3, 4 gives a_ = 9 and
  // b_ = 10 - 3*1 + 9 = 16, the same as summing afresh. Unsigned wraparound does no harm, since
  // only the low 16 bits are kept.
  b_ = (b_ - length_ * out + a_) & 0xffff;
}

std::uint64_t strongBlockSum(std::string_view block) { return XXH3_64bits(block.data(), block.size()); }

Result<std::string> encodeBlockSums(const std::filesystem::path& file, const ChunkIndex& index) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot open " + file.string());
  std::string out(kMagic);
  putLE(out, kBlockSize, 4);
  putLE(out, kBlockSumSize, 4);
  std::string chunk;
  // Reads straight through without seeking, so the index's chunks must be in file order and
  // without gaps.
  for (const IndexedChunk& c : index.chunks) {
    chunk.resize(c.length);
    if (!in.read(chunk.data(), static_cast<std::streamsize>(c.length))) return fail("cannot read " + file.string());
    // Blocks restart with each chunk: one of 5000 bytes gives blocks of 2048, 2048 and 904.
    for (std::size_t at = 0; at < chunk.size(); at += kBlockSize) {
      std::string_view block = std::string_view(chunk).substr(at, kBlockSize);
      putLE(out, RollingSum(block).value(), 4);
      putLE(out, strongBlockSum(block), 8);
    }
  }
  return out;
}

bool isBlockSumsHeader(std::string_view bytes) {
  // The size is tested first, so the fixed offsets below stay within the bytes.
  return bytes.size() == kBlockSumsHeaderSize && bytes.substr(0, kMagic.size()) == kMagic &&
         getLE(bytes, 8, 4) == kBlockSize && getLE(bytes, 12, 4) == kBlockSumSize;
}

BlockSum decodeBlockSum(std::string_view entry) {
  return {static_cast<std::uint32_t>(getLE(entry, 0, 4)), getLE(entry, 4, 8)};
}

std::string blockSumsPath(std::string_view sha256Hex) { return endpoints::kBlockSums + std::string(sha256Hex); }

// `lengths` runs parallel to `blocks` and must have an entry for each of them.
std::vector<std::int64_t> findBlocks(const std::vector<BlockSum>& blocks, const std::vector<std::uint32_t>& lengths,
                                     std::string_view region, std::int64_t regionOffset) {
  std::vector<std::int64_t> found(blocks.size(), -1);
  std::unordered_multimap<std::uint32_t, std::size_t> byWeak;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (lengths[i] == kBlockSize) byWeak.emplace(blocks[i].weak, i);
  // Also keeps the subtraction for `last` from wrapping below zero.
  if (byWeak.empty() || region.size() < kBlockSize) return found;

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(region.data());
  RollingSum sum(region.substr(0, kBlockSize));
  std::size_t at = 0;
  const std::size_t last = region.size() - kBlockSize;
  while (true) {
    bool matched = false;
    auto [first, end] = byWeak.equal_range(sum.value());
    if (first != end) {
      const std::uint64_t strong = strongBlockSum(region.substr(at, kBlockSize));
      for (auto it = first; it != end; ++it) {
        if (blocks[it->second].strong != strong) continue;
        matched = true;
        // The earliest place wins; blocks with equal content all get the same offset.
        if (found[it->second] < 0) found[it->second] = regionOffset + static_cast<std::int64_t>(at);
      }
    }
    // After a match the next block most likely follows it; otherwise move on by one byte.
    if (matched && at + 2 * kBlockSize <= region.size()) {
      at += kBlockSize;
      // The new window shares no byte with the old one, so its sum is computed afresh.
      sum = RollingSum(region.substr(at, kBlockSize));
      continue;
    }
    // The last full window has been tested; rolling on would read past the region. For 5000 bytes
    // `last` is 2952.
    if (at >= last) break;
    sum.roll(bytes[at], bytes[at + kBlockSize]);
    ++at;
  }
  // A chunk's short last block is looked for right after the block before it and right before the block
  // after it: where it lay when the content around it was the same.
  auto sameAt = [&](std::size_t block, std::int64_t at) {
    std::int64_t into = at - regionOffset;
    if (into < 0 || into + lengths[block] > static_cast<std::int64_t>(region.size())) return false;
    // The strong sum alone decides here, as the place is already fixed by the neighbour.
    return strongBlockSum(region.substr(static_cast<std::size_t>(into), lengths[block])) == blocks[block].strong;
  };
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (lengths[b] == kBlockSize || found[b] >= 0) continue;
    if (b > 0 && found[b - 1] >= 0 && sameAt(b, found[b - 1] + lengths[b - 1])) {
      found[b] = found[b - 1] + lengths[b - 1];
    } else if (b + 1 < blocks.size() && found[b + 1] >= 0 && sameAt(b, found[b + 1] - lengths[b])) {
      found[b] = found[b + 1] - lengths[b];
    }
  }
  return found;
}

}  // namespace varnok

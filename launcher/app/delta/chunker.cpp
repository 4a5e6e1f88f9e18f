#include "delta/chunker.h"

#include <algorithm>
#include <array>
#include <vector>

namespace varnok {

namespace {

// 256 fixed pseudo-random words (splitmix64 from a fixed seed): publisher and launcher must share them.
constexpr std::array<std::uint64_t, 256> makeGear() {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = 0x5661726e6f6b4344ULL;
  for (auto& word : gear) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    word = z ^ (z >> 31);
  }
  return gear;
}
constexpr std::array<std::uint64_t, 256> kGear = makeGear();

// The hash shifts left one bit a byte, so its top bits hold the last bytes seen: the masks test the top.
// Two bits more than the average's 16 before it and two fewer after it keep most chunks near the average.
constexpr std::uint64_t topBits(int count) { return ~std::uint64_t{0} << (64 - count); }
constexpr std::uint64_t kMaskHard = topBits(18);
constexpr std::uint64_t kMaskEasy = topBits(14);

constexpr std::size_t kReadBlock = 8 * 1024 * 1024;

}  // namespace

std::size_t nextChunkLength(const std::uint8_t* data, std::size_t available) {
  if (available <= ChunkerLimits::kMin) return available;
  std::size_t end = std::min<std::size_t>(available, ChunkerLimits::kMax);
  std::size_t normal = std::min<std::size_t>(end, ChunkerLimits::kAverage);
  std::uint64_t hash = 0;
  std::size_t i = ChunkerLimits::kMin;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & kMaskHard) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & kMaskEasy) == 0) return i + 1;
  }
  return end;
}

Status cutChunks(std::istream& in, const ChunkSink& onChunk, const std::function<void(std::size_t)>& onRead) {
  std::vector<std::uint8_t> buffer(kReadBlock + ChunkerLimits::kMax);
  std::size_t filled = 0;  // bytes in the buffer
  std::size_t start = 0;   // where the next chunk begins in it
  std::int64_t offset = 0;
  bool ended = false;
  while (true) {
    if (!ended && filled - start < ChunkerLimits::kMax) {
      // Keep the unfinished tail and top the buffer up behind it.
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                buffer.begin() + static_cast<std::ptrdiff_t>(filled), buffer.begin());
      filled -= start;
      start = 0;
      in.read(reinterpret_cast<char*>(buffer.data() + filled), static_cast<std::streamsize>(buffer.size() - filled));
      std::size_t got = static_cast<std::size_t>(in.gcount());
      if (in.bad()) return fail("ошибка чтения при разбиении на блоки");
      if (got < buffer.size() - filled) ended = true;
      filled += got;
      if (onRead && got > 0) onRead(got);
    }
    if (start == filled) return {};
    std::size_t length = nextChunkLength(buffer.data() + start, filled - start);
    if (auto taken = onChunk(offset, {reinterpret_cast<const char*>(buffer.data() + start), length}); !taken)
      return taken;
    start += length;
    offset += static_cast<std::int64_t>(length);
  }
}

}  // namespace varnok

#include "delta/chunk_index.h"

#include <fstream>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/crypto.h"
#include "delta/chunker.h"
#include "service/endpoints.h"

namespace varnok {

namespace {

constexpr std::string_view kMagic = "VNKCHIX1";
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kEntrySize = 52;

void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
void putU64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
std::uint64_t getLE(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace

FastDigest fastDigest(std::string_view bytes) {
  XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return {hash.high64, hash.low64};
}

std::string encodeChunkIndex(const ChunkIndex& index) {
  std::string out(kMagic);
  auto digest = fromHex(index.fileSha256);
  out.append(reinterpret_cast<const char*>(digest ? digest->data() : nullptr), digest ? digest->size() : 0);
  // 8 bytes of magic and 32 of digest end here; if the digest text didn't decode, zeros fill the
  // gap and the later fields keep their offsets.
  out.resize(40, '\0');
  putU64(out, static_cast<std::uint64_t>(index.size));
  putU32(out, ChunkerLimits::kMin);
  putU32(out, ChunkerLimits::kAverage);
  putU32(out, ChunkerLimits::kMax);
  putU32(out, static_cast<std::uint32_t>(index.chunks.size()));
  for (const IndexedChunk& chunk : index.chunks) {
    putU32(out, chunk.length);
    putU64(out, chunk.fast.high);
    putU64(out, chunk.fast.low);
    out.append(reinterpret_cast<const char*>(chunk.sha256.data()), chunk.sha256.size());
  }
  return out;
}

std::int64_t maxChunkIndexBytes(std::int64_t size) {
  // The extra entry is for a last chunk below the minimum. For 8 MiB that is 512 + 1 entries, so
  // 64 + 52 * 513 = 26740 bytes.
  return static_cast<std::int64_t>(kHeaderSize + kEntrySize * (size / ChunkerLimits::kMin + 1));
}

Result<ChunkIndex> decodeChunkIndex(std::string_view bytes, std::string_view wantSha256, std::int64_t wantSize) {
  // The length test comes first because the header fields below are read at fixed offsets up to
  // byte 63.
  if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) return fail("не индекс блоков");
  ChunkIndex index;
  index.fileSha256 = toHex(reinterpret_cast<const std::uint8_t*>(bytes.data() + 8), 32);
  index.size = static_cast<std::int64_t>(getLE(bytes, 40, 8));
  // The comparison is textual and toHex writes lower case, so `wantSha256` must be lower case too.
  if (index.fileSha256 != wantSha256 || index.size != wantSize) return fail("индекс блоков другого файла");
  if (getLE(bytes, 48, 4) != ChunkerLimits::kMin || getLE(bytes, 52, 4) != ChunkerLimits::kAverage ||
      getLE(bytes, 56, 4) != ChunkerLimits::kMax)
    return fail("индекс блоков с другими границами блоков");
  std::uint64_t count = getLE(bytes, 60, 4);
  // Checked before the resize, so the count can't demand more entries than the bytes hold. Three
  // chunks need exactly 64 + 3 * 52 = 220 bytes.
  if (bytes.size() != kHeaderSize + count * kEntrySize) return fail("индекс блоков неполон");
  index.chunks.resize(count);
  std::int64_t offset = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t at = kHeaderSize + i * kEntrySize;
    IndexedChunk& chunk = index.chunks[i];
    chunk.offset = offset;
    chunk.length = static_cast<std::uint32_t>(getLE(bytes, at, 4));
    chunk.fast = {getLE(bytes, at + 4, 8), getLE(bytes, at + 12, 8)};
    std::copy_n(bytes.data() + at + 20, 32, reinterpret_cast<char*>(chunk.sha256.data()));
    if (chunk.length == 0 || chunk.length > ChunkerLimits::kMax) return fail("индекс блоков: неверная длина блока");
    offset += chunk.length;
    // Past the wanted size the total can't come right again; the check after the loop then refuses
    // the index.
    if (offset > wantSize) break;
  }
  // An empty file passes with no chunks, as both sides are 0.
  if (offset != wantSize) return fail("индекс блоков не покрывает файл");
  return index;
}

Result<ChunkIndex> indexFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  ChunkIndex index;
  Sha256 whole;
  auto cut = cutChunks(in, [&](std::int64_t offset, std::string_view bytes) -> Status {
    // cutChunks hands the chunks over in order and without gaps, so feeding them in turn gives the
    // digest of the whole file without a second read.
    whole.update(bytes.data(), bytes.size());
    IndexedChunk chunk{offset, static_cast<std::uint32_t>(bytes.size()), fastDigest(bytes), {}};
    Bytes digest = sha256(bytes);
    std::copy(digest.begin(), digest.end(), chunk.sha256.begin());
    index.chunks.push_back(chunk);
    // The end of the latest chunk; after the last one it is the file size, and an empty file
    // leaves it 0.
    index.size = offset + static_cast<std::int64_t>(bytes.size());
    return {};
  });
  if (!cut) return fail("cannot read " + path.string() + ": " + cut.error().text());
  index.fileSha256 = whole.finishHex();
  return index;
}

std::string chunkIndexPath(std::string_view sha256Hex) { return endpoints::kChunkIndex + std::string(sha256Hex); }

}  // namespace varnok

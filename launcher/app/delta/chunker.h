#pragma once

// Content-defined chunking of the FastCDC kind (a gear hash rolling over the last 64 bytes, with a harder
// cut condition before the average size than after it). Boundaries follow the content: bytes inserted or
// removed in the middle of a file change only the chunks around the change, and every later chunk is found
// again at its new offset. The publisher cuts the released file and the launcher cuts the old file on disk
// with this same code, so both see the same chunks wherever the content is the same.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string_view>

#include "base/error.h"

namespace varnok {

struct ChunkerLimits {
  static constexpr std::uint32_t kMin = 16 * 1024;
  static constexpr std::uint32_t kAverage = 64 * 1024;
  static constexpr std::uint32_t kMax = 256 * 1024;
};

// Length of the chunk that begins at `data`, given the `available` bytes from there on (at most kMax
// are looked at). Fewer than kMax available means the file ends there.
std::size_t nextChunkLength(const std::uint8_t* data, std::size_t available);

// Cuts everything left in `in` into chunks, in order, handing each one to `onChunk` with its offset from
// where the stream stood and its bytes (valid during the call only). `onRead` hears every block read, for
// progress. Fails when a read fails or `onChunk` fails.
using ChunkSink = std::function<Status(std::int64_t offset, std::string_view bytes)>;
Status cutChunks(std::istream& in, const ChunkSink& onChunk, const std::function<void(std::size_t)>& onRead = {});

}  // namespace varnok

// A ranged answer as the service sends it: the first line is the answer's Content-Range or Content-Type,
// the rest its body, fed in pieces whose sizes the input chooses. Any answer is taken or refused, never a
// crash, and a multipart body never hands on more bytes than it holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/byte_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = std::min(input.find('\n'), input.size());
  const std::string_view head = input.substr(0, eol);
  std::string_view body = input.substr(std::min(eol + 1, input.size()));

  if (auto range = varnok::parseContentRange(head); range && (range->first < 0 || range->length() < 1)) std::abort();

  std::size_t handed = 0;
  varnok::ByteRangesReader reader(varnok::boundaryOf(head), [&](std::int64_t offset, std::string_view part) -> varnok::Status {
    if (offset < 0) std::abort();
    handed += part.size();
    return {};
  });
  const std::size_t bodySize = body.size();
  // Piece sizes from the body's own bytes, so that every way of cutting it is tried.
  while (!body.empty()) {
    std::string_view next = body.substr(0, static_cast<unsigned char>(body.front()) % 64 + 1);
    body.remove_prefix(next.size());
    if (!reader.feed(next)) break;
  }
  if (handed > bodySize) std::abort();
  return 0;
}

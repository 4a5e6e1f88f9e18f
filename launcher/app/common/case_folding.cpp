#include "common/case_folding.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace varnok {
namespace {

// Code points first..last that fold to themselves plus `offset`: each of them (stride 1) or every second
// one from `first` on (stride 2).
struct FoldRun {
  char32_t first;
  char32_t last;
  std::int32_t offset;
  std::int32_t stride;
};

constexpr FoldRun kFoldRuns[] = {
#include "common/case_folding_table.inc"
};

char32_t foldCodePoint(char32_t c) {
  auto after = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                                [](char32_t code, const FoldRun& run) { return code < run.first; });
  if (after == std::begin(kFoldRuns)) return c;
  const FoldRun& run = *std::prev(after);
  if (c > run.last || (c - run.first) % static_cast<char32_t>(run.stride) != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.offset);
}

// The code point that starts at `text[at]` and its length in bytes; length 0 when the bytes there are not
// a well-formed UTF-8 sequence.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (lead >= 0xF5 || length == 0 || at + length > text.size()) return {0, 0};
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, length};
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string foldCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    auto [c, length] = decode(utf8, at);
    if (length == 0) {
      out += utf8[at++];
      continue;
    }
    encode(foldCodePoint(c), out);
    at += length;
  }
  return out;
}

}  // namespace varnok

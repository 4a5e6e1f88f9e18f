#pragma once

// The service's answers to Range requests: the Content-Range of a 206 with one part, and the body of one
// with several (multipart/byteranges), read as it streams in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok {

// The bytes a Content-Range value names: "bytes first-last/total" (the total may be "*").
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t length() const { return last - first + 1; }
};

// None for anything that is not "bytes a-b/…" with a <= b.
std::optional<ContentRange> parseContentRange(std::string_view value);

// The boundary a multipart Content-Type names, unquoted; empty when there is none.
std::string boundaryOf(std::string_view contentType);

// Reads a multipart/byteranges body as it streams in and hands each part's bytes on with their offset in
// the file. Part headers are bounded, so a body that never closes one cannot grow memory.
class ByteRangesReader {
 public:
  using Sink = std::function<Status(std::int64_t offset, std::string_view data)>;
  ByteRangesReader(std::string boundary, Sink sink);

  Status feed(std::string_view data);
  // True once the closing delimiter has come.
  bool done() const { return done_; }

 private:
  Status parseHead(std::string_view& rest);

  const std::string delimiter_;
  Sink sink_;
  std::string head_;
  std::string leftover_;
  std::int64_t offset_ = 0;
  std::int64_t remaining_ = 0;
  bool done_ = false;
};

}  // namespace varnok

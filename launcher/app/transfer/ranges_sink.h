#pragma once

// The sink for an answer to a request of several ranges: a 206 of one part (its Content-Range says where it
// starts) or a multipart/byteranges body, each byte handed on with its offset in the file. It reads the
// answer's head, so it goes into the transfer as one of its validators too. A whole answer (200) is refused:
// the server does not serve ranges.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "service/byte_ranges.h"
#include "transfer/transfer.h"

namespace varnok {

class RangesSink : public ByteSink, public Validator {
 public:
  using Target = std::function<Status(std::int64_t offset, std::string_view data)>;
  explicit RangesSink(Target target);

  Status head(const HttpResponse& head, const std::optional<ByteRange>& asked) override;
  Status begin(std::int64_t offset, const Replay& replay) override;
  Status write(std::string_view data) override;
  Status settle() override { return {}; }

  // Whether the answer came to its end: a multipart body only with its closing delimiter.
  bool complete() const { return !multipart_ || multipart_->done(); }

 private:
  Target target_;
  std::optional<ByteRangesReader> multipart_;
  std::int64_t next_ = 0;  // the offset of a single part's next byte
};

}  // namespace varnok

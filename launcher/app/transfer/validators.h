#pragma once

// The checks a download's bytes pass through as they arrive.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/crypto.h"
#include "transfer/transfer.h"

namespace varnok {

// The file's length: never more than `limit` while it arrives, and exactly `exact` once whole (either
// optional).
class LengthCheck : public Validator {
 public:
  LengthCheck(std::optional<std::int64_t> limit, std::optional<std::int64_t> exact);
  void restart() override { length_ = 0; }
  Status take(std::string_view data) override;
  Status finish() override;
  std::int64_t length() const { return length_; }

 private:
  const std::optional<std::int64_t> limit_;
  const std::optional<std::int64_t> exact_;
  std::int64_t length_ = 0;
};

// The file's SHA-256, taken as its bytes arrive. With an expected digest (lower-case hex) a file that ends
// with another one is refused; without one, the digest is only taken, for the caller to read.
class Sha256Check : public Validator {
 public:
  explicit Sha256Check(std::string expected = {});
  void restart() override;
  Status take(std::string_view data) override;
  Status finish() override;
  // The digest of the whole file, as lower-case hex; after finish().
  const std::string& digest() const { return digest_; }

 private:
  const std::string expected_;
  std::unique_ptr<Sha256> hash_;
  std::string digest_;
};

// A ranged answer must be the range asked for: a 206 whose Content-Range starts elsewhere, or is of another
// length than a closed range asked, is refused and never appended. A whole answer (200) to a range starts
// the file over, unless `wholeAnswerAllowed` is false.
class ContentRangeCheck : public Validator {
 public:
  explicit ContentRangeCheck(bool wholeAnswerAllowed = true) : wholeAnswerAllowed_(wholeAnswerAllowed) {}
  Status head(const HttpResponse& head, const std::optional<ByteRange>& asked) override;

 private:
  const bool wholeAnswerAllowed_;
};

}  // namespace varnok

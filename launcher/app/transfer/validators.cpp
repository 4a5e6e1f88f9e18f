#include "transfer/validators.h"

#include <fmt/core.h>

#include "service/byte_ranges.h"
#include "service/http_client.h"

namespace varnok {

LengthCheck::LengthCheck(std::optional<std::int64_t> limit, std::optional<std::int64_t> exact)
    : limit_(limit), exact_(exact) {}

Status LengthCheck::take(std::string_view data) {
  length_ += static_cast<std::int64_t>(data.size());
  if (limit_ && length_ > *limit_) return fail(fmt::format("пришло больше {} байт", *limit_));
  return {};
}

Status LengthCheck::finish() {
  if (exact_ && length_ != *exact_) return fail(fmt::format("пришло {} байт из {}", length_, *exact_));
  return {};
}

Sha256Check::Sha256Check(std::string expected) : expected_(std::move(expected)), hash_(std::make_unique<Sha256>()) {}

void Sha256Check::restart() {
  hash_ = std::make_unique<Sha256>();
  digest_.clear();
}

Status Sha256Check::take(std::string_view data) {
  hash_->update(data.data(), data.size());
  return {};
}

Status Sha256Check::finish() {
  digest_ = hash_->finishHex();
  hash_ = std::make_unique<Sha256>();
  if (!expected_.empty() && digest_ != expected_) return fail("не совпадает хеш");
  return {};
}

Status ContentRangeCheck::head(const HttpResponse& head, const std::optional<ByteRange>& asked) {
  if (!asked) return {};
  if (head.status == 200) {
    if (wholeAnswerAllowed_) return {};
    return fail("сервер прислал весь файл вместо диапазона");
  }
  if (head.status != 206) return {};
  auto range = parseContentRange(head.header("Content-Range"));
  if (!range) return fail("ответ 206 без Content-Range");
  if (range->first != asked->first)
    return fail(fmt::format("ответ начинается с {} байта, а не с {}", range->first, asked->first));
  if (asked->last >= 0 && range->last != asked->last)
    return fail(fmt::format("ответ кончается на {} байте, а не на {}", range->last, asked->last));
  return {};
}

}  // namespace varnok

#include "transfer/ranges_sink.h"

#include "service/http_client.h"

namespace varnok {

RangesSink::RangesSink(Target target) : target_(std::move(target)) {}

Status RangesSink::head(const HttpResponse& head, const std::optional<ByteRange>&) {
  multipart_.reset();
  if (head.status == 200) return fail("сервер не поддерживает Range");
  if (head.status != 206) return {};
  std::string type = head.header("Content-Type");
  if (type.starts_with("multipart/byteranges")) {
    multipart_.emplace(boundaryOf(type), target_);
    return {};
  }
  auto range = parseContentRange(head.header("Content-Range"));
  if (!range) return fail("ответ 206 без Content-Range");
  next_ = range->first;
  return {};
}

Status RangesSink::begin(std::int64_t, const Replay&) { return {}; }

Status RangesSink::write(std::string_view data) {
  if (multipart_) return multipart_->feed(data);
  if (auto taken = target_(next_, data); !taken) return taken;
  next_ += static_cast<std::int64_t>(data.size());
  return {};
}

}  // namespace varnok

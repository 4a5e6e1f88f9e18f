#include "transfer/memory_sink.h"

#include <fmt/core.h>

namespace varnok {

Status MemorySink::begin(std::int64_t offset, const Replay& replay) {
  if (offset > static_cast<std::int64_t>(bytes_.size()))
    return fail(fmt::format("в памяти нет {} байт, есть {}", offset, bytes_.size()));
  bytes_.resize(static_cast<std::size_t>(offset));
  return bytes_.empty() ? Status{} : replay(bytes_);
}

Status MemorySink::write(std::string_view data) {
  bytes_.append(data);
  return {};
}

}  // namespace varnok

#include "delta/delta_assembly.h"

#include <fmt/core.h>

#include <algorithm>

#include "common/crypto.h"

namespace varnok {

namespace {

constexpr std::size_t kCopyBlock = 1024 * 1024;

}  // namespace

DeltaAssembly::DeltaAssembly(const ChunkIndex& index, const DeltaPlan& plan, std::string name, Output output,
                             std::function<void()> onCopied)
    : index_(index),
      plan_(plan),
      name_(std::move(name)),
      output_(std::move(output)),
      onCopied_(std::move(onCopied)),
      built_(plan.start) {}

Status DeltaAssembly::open(const std::filesystem::path& oldFile) {
  old_.open(oldFile, std::ios::binary);
  if (!old_) return failOnContent(fmt::format("не удалось открыть старый файл {}", name_));
  buffer_.resize(kCopyBlock);
  return {};
}

Status DeltaAssembly::take(std::int64_t at, std::string_view data) {
  const std::vector<Segment>& segments = plan_.segments;
  while (!data.empty()) {
    if (at < have()) {
      std::size_t skip = static_cast<std::size_t>(std::min<std::int64_t>(have() - at, static_cast<std::int64_t>(data.size())));
      at += static_cast<std::int64_t>(skip);
      data.remove_prefix(skip);
      continue;
    }
    if (cursor_ == segments.size()) return failOnContent("сервер прислал не те диапазоны");
    const Segment& segment = segments[cursor_];
    if (!segment.fetched()) {
      if (auto copied = copy(segment); !copied) return copied;
      ++cursor_;
      continue;
    }
    if (at > have()) return failOnContent("сервер пропустил часть диапазона");
    std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(segment.end() - at, static_cast<std::int64_t>(data.size())));
    if (auto taken = takeChecked(data.substr(0, take)); !taken) return taken;
    at += static_cast<std::int64_t>(take);
    data.remove_prefix(take);
    if (at == segment.end()) ++cursor_;
  }
  return {};
}

Status DeltaAssembly::reached(std::int64_t end) {
  if (have() < end) return failOnContent("сервер прислал не все диапазоны");
  return {};
}

Status DeltaAssembly::complete() {
  for (; cursor_ < plan_.segments.size(); ++cursor_) {
    const Segment& segment = plan_.segments[cursor_];
    if (segment.fetched()) return failOnContent("сервер прислал не все диапазоны");
    if (auto copied = copy(segment); !copied) return copied;
  }
  if (!pending_.empty()) return failOnContent("сервер прислал не все диапазоны");
  return {};
}

Status DeltaAssembly::copy(const Segment& segment) {
  old_.seekg(segment.from);
  std::int64_t left = segment.length;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer_.size())));
    if (!old_.read(buffer_.data(), static_cast<std::streamsize>(n)))
      return failOnContent(fmt::format("не удалось прочитать старый файл {}", name_));
    Status taken = segment.checked ? takeChecked({buffer_.data(), n}) : put({buffer_.data(), n});
    if (!taken) return taken;
    left -= static_cast<std::int64_t>(n);
    onCopied_();
  }
  return {};
}

Status DeltaAssembly::takeChecked(std::string_view data) {
  while (!data.empty()) {
    if (pending_.empty()) {
      auto at = std::partition_point(index_.chunks.begin(), index_.chunks.end(),
                                     [&](const IndexedChunk& c) { return c.offset < built_; });
      if (at == index_.chunks.end() || at->offset != built_) return failOnContent("блоки не легли на границы индекса");
      chunk_ = &*at;
    }
    std::size_t take = std::min(data.size(), static_cast<std::size_t>(chunk_->length) - pending_.size());
    pending_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (pending_.size() < chunk_->length) continue;
    Bytes digest = sha256(pending_);
    if (!std::equal(digest.begin(), digest.end(), chunk_->sha256.begin()))
      return failOnContent(fmt::format("блок на {} не совпал с индексом", chunk_->offset));
    if (auto written = put(pending_); !written) return written;
    pending_.clear();
  }
  return {};
}

Status DeltaAssembly::put(std::string_view data) {
  if (auto written = output_(data); !written) return written;
  built_ += static_cast<std::int64_t>(data.size());
  return {};
}

Status DeltaAssembly::failOnContent(std::string reason) {
  fault_ = reason;
  return fail(std::move(reason));
}

}  // namespace varnok

#include "transfer/file_sink.h"

#include <fmt/core.h>

#include <cstring>

#include "page/stage_events.h"
#include "base/text_path.h"
#include "common/files.h"
#include "platform/platform.h"

namespace varnok {

namespace fs = std::filesystem;

namespace {

// Writes go out in pieces of this size; reading a partial back goes by the same pieces.
constexpr std::size_t kBufferSize = 64 * 1024;

}  // namespace

FileSink::FileSink(fs::path partial, EventSink* shell)
    : path_(std::move(partial)), shell_(shell), buffer_(kBufferSize) {}

FileSink::FileSink(fs::path partial, std::string digest, EventSink* shell)
    : path_(partial), record_(std::in_place, std::move(partial), std::move(digest)), shell_(shell),
      buffer_(kBufferSize) {}

FileSink::~FileSink() {
  if (file_) std::fclose(file_);
}

std::int64_t FileSink::recover() {
  length_ = record_ ? record_->recover() : 0;
  return length_;
}

Status FileSink::refuse(Step step, Error error) {
  failed_ = step;
  return fail(std::move(error));
}

Status FileSink::begin(std::int64_t offset, const Replay& replay) {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  buffered_ = 0;
  failed_.reset();
  if (auto made = makeDirs(path_.parent_path(), fs::perms(0700)); !made) return refuse(Step::folder, made.error());
  if (offset > length_) return refuse(Step::replay, Error(fmt::format("в {} нет {} байт", toText(path_), offset)));
  std::error_code ec;
  if (offset > 0) {
    fs::resize_file(path_, static_cast<std::uintmax_t>(offset), ec);
    if (ec) return refuse(Step::open, systemError("resize", path_, ec));
  }
  // A file that started over is made anew; a continued one is only opened, never re-created when gone.
  file_ = platform::openFile(path_, offset > 0 ? "r+b" : "w+b");
  if (!file_) return refuse(Step::open, Error(fmt::format("open {}: {}", toText(path_), errnoText())));
  std::setvbuf(file_, nullptr, _IONBF, 0);  // our own buffer does the batching
  length_ = 0;
  if (offset > 0) {
    StageCounter resuming(shell_, "resuming", "bytes", offset);
    resuming.report();
    while (std::size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_)) {
      if (auto taken = replay({buffer_.data(), n}); !taken) return taken;
      length_ += static_cast<std::int64_t>(n);
      resuming.advance(static_cast<std::int64_t>(n));
    }
    resuming.report();
    if (std::ferror(file_) || length_ != offset)
      return refuse(Step::replay, Error(fmt::format("read {}: {}", toText(path_), errnoText())));
    if (std::fseek(file_, 0, SEEK_END) != 0)
      return refuse(Step::replay, Error(fmt::format("seek {}: {}", toText(path_), errnoText())));
  }
  // An earlier record no longer holds for a file started over; a continued one is recorded as it stands.
  if (record_)
    if (auto recorded = record_->record(file_, length_); !recorded) return refuse(Step::write, recorded.error());
  return {};
}

Status FileSink::write(std::string_view data) {
  if (!file_) return refuse(Step::write, Error(fmt::format("write {}: не открыт", toText(path_))));
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, data.data(), n);
    buffered_ += n;
    length_ += static_cast<std::int64_t>(n);
    data.remove_prefix(n);
    if (buffered_ == buffer_.size())
      if (auto flushed = flush(); !flushed) return flushed;
  }
  return {};
}

Status FileSink::flush() {
  std::size_t pending = buffered_;
  buffered_ = 0;
  if (pending == 0) return {};
  if (std::fwrite(buffer_.data(), 1, pending, file_) != pending) {
    length_ -= static_cast<std::int64_t>(pending);
    return refuse(Step::write, Error(fmt::format("write {}: {}", toText(path_), errnoText())));
  }
  if (record_)
    if (auto recorded = record_->advance(file_, length_); !recorded) return refuse(Step::write, recorded.error());
  return {};
}

Status FileSink::settle() {
  if (!file_) return {};
  if (auto flushed = flush(); !flushed) return flushed;
  if (record_)
    if (auto recorded = record_->record(file_, length_); !recorded) return refuse(Step::write, recorded.error());
  return {};
}

Status FileSink::close() {
  if (!file_) return {};
  Status flushed = flush();
  bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed) return flushed;
  if (!closed) return refuse(Step::write, Error(fmt::format("close {}: {}", toText(path_), errnoText())));
  return {};
}

Status FileSink::place(const fs::path& target) {
  if (auto closed = close(); !closed) return closed;
  if (auto made = makeDirs(target.parent_path(), fs::perms(0700)); !made) return refuse(Step::folder, made.error());
  if (auto placed = placeFile(path_, target); !placed) return refuse(Step::place, placed.error());
  if (record_) record_->forget();
  length_ = 0;
  return {};
}

void FileSink::remove() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  buffered_ = 0;
  length_ = 0;
  std::error_code ignored;
  fs::remove(path_, ignored);
  if (record_) record_->remove();
}

}  // namespace varnok

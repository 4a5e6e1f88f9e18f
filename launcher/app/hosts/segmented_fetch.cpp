#include "hosts/segmented_fetch.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

#include "base/text_path.h"
#include "common/crypto.h"
#include "common/files.h"
#include "hosts/content_sources.h"
#include "log/log.h"
#include "page/stage_events.h"
#include "platform/platform.h"
#include "transfer/validators.h"

namespace varnok {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMinSegment = 64 * 1024;
constexpr std::int64_t kMaxSegment = 8 * 1024 * 1024;
constexpr std::int64_t kSegmentsWanted = 32;
constexpr int kLanesPerHost = 2;
constexpr int kMostLanes = 8;
// Reading the partial back (into the digest, or to compare it) goes by pieces of this size.
constexpr std::size_t kReadBlock = 64 * 1024;

int seekTo(std::FILE* file, std::int64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, offset, SEEK_SET);
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#endif
}

TransferEnd endOf(TransferEnd::Kind kind, Error error) {
  TransferEnd end;
  end.kind = kind;
  end.error = std::move(error);
  return end;
}

}  // namespace

std::int64_t segmentBytes(std::int64_t size) {
  return std::clamp((size + kSegmentsWanted - 1) / kSegmentsWanted, kMinSegment, kMaxSegment);
}

int segmentLanes(std::size_t hosts) {
  return std::clamp(static_cast<int>(hosts) * kLanesPerHost, kLanesPerHost, kMostLanes);
}

// One segment's exchanges: the bytes go to their place in the partial, the segment's start moves with them,
// and a body that brings more than the segment still wants is refused (the host is dropped, the next one
// goes on from the same byte). Each exchange's bytes are a piece of their own, named after its source.
class SegmentedFetch::Sink final : public ByteSink, public Validator {
 public:
  Sink(SegmentedFetch& fetch, Segment& segment) : fetch_(fetch), segment_(segment) {}

  std::int64_t resumeAt() const override { return segment_.at; }
  std::vector<ByteRange> wanted() const override { return {{segment_.at, segment_.end - 1}}; }

  // The next exchange asks `source` (a host's base address, or the service's address).
  void asking(const std::string& source) {
    source_ = source;
    begun_ = false;
  }

  // The bytes of the exchange that just ended go: the host sent bytes that did not check elsewhere.
  void discardExchange() {
    if (!begun_) return;
    std::lock_guard lock(fetch_.segmentsMutex_);
    segment_.at = segment_.pieces.back().from;
    segment_.pieces.pop_back();
    begun_ = false;
  }

  Status begin(std::int64_t offset, const Replay&) override {
    if (offset != segment_.at) return fail(fmt::format("ответ начинается с {} байта, а не с {}", offset, segment_.at));
    std::lock_guard lock(fetch_.segmentsMutex_);
    segment_.pieces.push_back({segment_.at, segment_.at, source_});
    begun_ = true;
    return {};
  }

  Status take(std::string_view data) override {
    if (segment_.at + static_cast<std::int64_t>(data.size()) > segment_.end)
      return fail(fmt::format("ответ длиннее диапазона {}-{}", segment_.first, segment_.end - 1));
    return {};
  }

  Status write(std::string_view data) override {
    if (auto written = fetch_.writeAt(segment_.at, data); !written) return written;
    std::lock_guard lock(fetch_.segmentsMutex_);
    segment_.at += static_cast<std::int64_t>(data.size());
    segment_.pieces.back().to = segment_.at;
    return {};
  }

  Status settle() override { return {}; }

 private:
  SegmentedFetch& fetch_;
  Segment& segment_;
  std::string source_;
  bool begun_ = false;  // the current exchange has a piece
};

// The service's bytes of one stretch, compared with what the partial holds there; where they differ, the
// service's are written over it.
class SegmentedFetch::Comparison final : public ByteSink {
 public:
  Comparison(SegmentedFetch& fetch, std::int64_t from) : fetch_(fetch), from_(from), at_(from) {}

  Status begin(std::int64_t offset, const Replay&) override {
    if (offset != from_) return fail(fmt::format("ответ начинается с {} байта, а не с {}", offset, from_));
    at_ = from_;
    return {};
  }

  Status write(std::string_view data) override {
    held_.resize(data.size());
    if (auto read = fetch_.readAt(at_, held_.data(), held_.size()); !read) return read;
    if (std::memcmp(held_.data(), data.data(), data.size()) != 0) {
      differed_ = true;
      if (auto written = fetch_.writeAt(at_, data); !written) return written;
    }
    at_ += static_cast<std::int64_t>(data.size());
    return {};
  }

  Status settle() override { return {}; }
  bool differed() const { return differed_; }

 private:
  SegmentedFetch& fetch_;
  const std::int64_t from_;
  std::int64_t at_;
  std::string held_;
  bool differed_ = false;
};

SegmentedFetch::SegmentedFetch(ContentSources& sources, SegmentedFile file, EventSink* shell)
    : sources_(sources),
      file_(std::move(file)),
      shell_(shell),
      record_(file_.partial, file_.sha256),
      hash_(std::make_unique<Sha256>()) {}

SegmentedFetch::~SegmentedFetch() {
  if (handle_) std::fclose(handle_);
}

void SegmentedFetch::layOut(std::int64_t held) {
  segments_.clear();
  const std::int64_t length = segmentBytes(file_.size);
  for (std::int64_t first = 0; first < file_.size; first += length) {
    Segment segment;
    segment.first = first;
    segment.end = std::min(first + length, file_.size);
    segment.at = std::clamp(held, first, segment.end);
    if (segment.at > first) segment.pieces.push_back({first, segment.at, {}});
    segments_.push_back(std::move(segment));
  }
}

std::int64_t SegmentedFetch::recover() {
  if (handle_) std::fclose(handle_);
  handle_ = nullptr;
  const std::int64_t held = std::min(record_.recover(), file_.size);
  layOut(held);
  recorded_ = held;
  restartHash();
  return held;
}

Status SegmentedFetch::open() {
  if (handle_) return {};
  if (segments_.empty()) layOut(0);
  if (auto made = makeDirs(file_.partial.parent_path(), fs::perms(0700)); !made) {
    failed_ = FileSink::Step::folder;
    return made;
  }
  // What an earlier call recorded is continued; anything else starts anew.
  const bool continued = held() > 0;
  handle_ = platform::openFile(file_.partial, continued ? "r+b" : "w+b");
  if (!handle_) {
    failed_ = FileSink::Step::open;
    return fail(fmt::format("open {}: {}", toText(file_.partial), errnoText()));
  }
  std::setvbuf(handle_, nullptr, _IONBF, 0);
  if (!continued)
    if (auto recorded = record_.record(handle_, 0); !recorded) {
      failed_ = FileSink::Step::write;
      return recorded;
    }
  return {};
}

Status SegmentedFetch::writeAt(std::int64_t offset, std::string_view data) {
  std::optional<std::string> why;
  {
    std::lock_guard lock(fileMutex_);
    if (!handle_ || seekTo(handle_, offset) != 0 || std::fwrite(data.data(), 1, data.size(), handle_) != data.size())
      why = handle_ ? errnoText() : "не открыт";
  }
  if (!why) return {};
  Error error(fmt::format("write {}: {}", toText(file_.partial), *why));
  (void)sinkEnd(FileSink::Step::write, error);
  return fail(std::move(error));
}

Status SegmentedFetch::readAt(std::int64_t offset, char* into, std::size_t size) {
  std::optional<std::string> why;
  {
    std::lock_guard lock(fileMutex_);
    if (!handle_ || seekTo(handle_, offset) != 0 || std::fread(into, 1, size, handle_) != size)
      why = handle_ ? errnoText() : "не открыт";
  }
  if (!why) return {};
  Error error(fmt::format("read {}: {}", toText(file_.partial), *why));
  (void)sinkEnd(FileSink::Step::replay, error);
  return fail(std::move(error));
}

std::int64_t SegmentedFetch::prefixLocked() const {
  for (const Segment& segment : segments_)
    if (!segment.done()) return segment.at;
  return file_.size;
}

std::int64_t SegmentedFetch::held() const {
  std::lock_guard lock(segmentsMutex_);
  std::int64_t bytes = 0;
  for (const Segment& segment : segments_) bytes += segment.at - segment.first;
  return bytes;
}

std::vector<std::pair<std::string, std::int64_t>> SegmentedFetch::bytesBySource() const {
  std::lock_guard lock(segmentsMutex_);
  std::map<std::string, std::int64_t> bytes;
  for (const Segment& segment : segments_)
    for (const Piece& piece : segment.pieces)
      if (!piece.source.empty()) bytes[piece.source] += piece.to - piece.from;
  return {bytes.begin(), bytes.end()};
}

// The first segment no exchange runs and not yet whole, in file order, so that the recorded prefix grows.
SegmentedFetch::Segment* SegmentedFetch::takeSegment() {
  std::lock_guard lock(segmentsMutex_);
  for (Segment& segment : segments_)
    if (!segment.done() && !segment.running) {
      segment.running = true;
      return &segment;
    }
  return nullptr;
}

// The complete prefix is recorded every flush interval: only what lies on disk before every gap.
void SegmentedFetch::segmentEnded(Segment& segment) {
  std::lock_guard lock(segmentsMutex_);
  segment.running = false;
  const std::int64_t prefix = prefixLocked();
  if (prefix - recorded_ < kFlushRecordInterval) return;
  std::lock_guard file(fileMutex_);
  if (record_.record(handle_, prefix)) recorded_ = prefix;
}

Status SegmentedFetch::hashTo(std::int64_t end) {
  std::lock_guard lock(hashMutex_);
  if (hashed_ >= end) return {};
  std::optional<StageCounter> resuming;
  std::int64_t recorded;
  {
    std::lock_guard segments(segmentsMutex_);
    recorded = recorded_;
  }
  // Bytes an earlier call left are read back under a stage of their own, as any resumed partial is.
  if (hashed_ < recorded && end <= recorded) {
    resuming.emplace(shell_, "resuming", "bytes", end - hashed_);
    resuming->report();
  }
  std::string block(kReadBlock, '\0');
  while (hashed_ < end) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(end - hashed_, kReadBlock));
    if (auto read = readAt(hashed_, block.data(), n); !read) return read;
    hash_->update(block.data(), n);
    hashed_ += static_cast<std::int64_t>(n);
    if (resuming) resuming->advance(static_cast<std::int64_t>(n));
  }
  if (resuming) resuming->report();
  return {};
}

TransferEnd SegmentedFetch::sinkEnd(FileSink::Step step, Error error) {
  {
    std::lock_guard lock(segmentsMutex_);
    if (!failed_) failed_ = step;
  }
  return endOf(TransferEnd::Kind::sink, std::move(error));
}

TransferEnd SegmentedFetch::run(const std::function<void(std::int64_t)>& onBytes) {
  failed_.reset();
  if (auto opened = open(); !opened) return sinkEnd(FileSink::Step::open, opened.error());
  {
    std::int64_t prefix;
    {
      std::lock_guard lock(segmentsMutex_);
      prefix = prefixLocked();
    }
    if (auto hashed = hashTo(prefix); !hashed) return sinkEnd(FileSink::Step::replay, hashed.error());
  }

  std::size_t waiting = 0;
  for (const Segment& segment : segments_) waiting += !segment.done();
  const auto lanes = std::min<std::size_t>(static_cast<std::size_t>(segmentLanes(sources_.choice().order().size())), waiting);
  std::mutex failureMutex;
  std::optional<TransferEnd> failure;
  auto stopped = [&] {
    std::lock_guard lock(failureMutex);
    return failure.has_value();
  };
  auto work = [&](std::size_t lane) {
    while (!stopped()) {
      Segment* segment = takeSegment();
      if (!segment) return;
      Sink sink(*this, *segment);
      ContentRangeCheck range(/*wholeAnswerAllowed=*/false);
      HostedEnd hosted = sources_.fetch(
          {.path = file_.path, .serviceURL = file_.serviceURL, .spread = lane, .bulk = true}, sink, {&range, &sink}, onBytes,
          [&sink] {
            sink.discardExchange();
            return Status{};
          },
          [&sink](const std::string& source, bool) { sink.asking(source); });
      TransferEnd end = std::move(hosted.end);
      if (end.done() && !segment->done()) end = endOf(TransferEnd::Kind::broken, Error("ответ оборвался"));
      segmentEnded(*segment);
      if (end.done()) {
        std::int64_t prefix;
        {
          std::lock_guard lock(segmentsMutex_);
          prefix = prefixLocked();
        }
        if (auto hashed = hashTo(prefix); !hashed) end = sinkEnd(FileSink::Step::replay, hashed.error());
      }
      if (!end.done()) {
        std::lock_guard lock(failureMutex);
        if (!failure) failure = std::move(end);
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t lane = 1; lane < lanes; ++lane) threads.emplace_back(work, lane);
  work(0);
  for (std::thread& thread : threads) thread.join();

  // Whatever the end, the complete prefix is recorded for the next attempt or call.
  {
    std::lock_guard lock(segmentsMutex_);
    const std::int64_t prefix = prefixLocked();
    std::lock_guard file(fileMutex_);
    if (auto recorded = record_.record(handle_, prefix); recorded)
      recorded_ = prefix;
    else if (!failure)
      failure = sinkEnd(FileSink::Step::write, recorded.error());
  }
  if (failure) return std::move(*failure);

  if (auto hashed = hashTo(file_.size); !hashed) return sinkEnd(FileSink::Step::replay, hashed.error());
  if (hash_->finishHex() == file_.sha256) return {};
  restartHash();
  return mend(onBytes);
}

// The stretches not from the service, one source at a time (what an earlier call left first, then the hosts
// dropped already, then the others, each in the list's order), asked of the service and compared. Once a source's stretches differed, its host is
// dropped and the whole file hashed again; the first match ends the mending, so that a single host's wrong
// bytes cost only its own stretches from the service.
TransferEnd SegmentedFetch::mend(const std::function<void(std::int64_t)>& onBytes) {
  logf("⚠️ {}: SHA-256 не совпал, части не с сервиса сверяются с сервисом", file_.name);
  std::vector<std::string> sources{""};
  for (const ContentHost& host : sources_.service().contentHosts) sources.push_back(host.url);
  std::stable_partition(sources.begin() + 1, sources.end(),
                        [&](const std::string& host) { return sources_.choice().dropped(host); });
  std::string digest;
  for (const std::string& source : sources) {
    std::int64_t wrong = 0;
    for (Segment& segment : segments_)
      for (Piece& piece : segment.pieces) {
        if (piece.source != source || piece.checked || piece.to <= piece.from) continue;
        Comparison comparison(*this, piece.from);
        ContentRangeCheck range(/*wholeAnswerAllowed=*/false);
        TransferEnd end = transferOnce(sources_.service().client, {{file_.serviceURL}, {{piece.from, piece.to - 1}}},
                                       comparison, {&range}, onBytes);
        if (!end.done()) return end;
        piece.checked = true;
        if (!comparison.differed()) continue;
        logf("⚠️ {}: байты {}-{} не совпали с сервисом ({})", file_.name, piece.from, piece.to - 1,
             source.empty() ? "с прошлого раза" : source);
        wrong += piece.to - piece.from;
        piece.source = file_.serviceURL;  // its bytes are the service's now
      }
    if (wrong == 0) continue;
    if (!source.empty()) sources_.dropHost(source, "байты не совпали с SHA-256 файла", wrong);
    if (auto hashed = hashTo(file_.size); !hashed) return sinkEnd(FileSink::Step::replay, hashed.error());
    digest = hash_->finishHex();
    restartHash();
    if (digest == file_.sha256) return {};
  }
  // Every stretch is the service's own, and still the file is not the one signed.
  if (digest.empty()) {
    if (auto hashed = hashTo(file_.size); !hashed) return sinkEnd(FileSink::Step::replay, hashed.error());
    digest = hash_->finishHex();
    restartHash();
  }
  return endOf(TransferEnd::Kind::refused,
               Error(fmt::format("SHA-256 не совпал: got={} want={}", digest.substr(0, 12), file_.sha256.substr(0, 12))));
}

Status SegmentedFetch::close() {
  std::lock_guard lock(fileMutex_);
  if (!handle_) return {};
  const bool closed = std::fclose(handle_) == 0;
  handle_ = nullptr;
  if (!closed) return fail(fmt::format("close {}: {}", toText(file_.partial), errnoText()));
  return {};
}

Status SegmentedFetch::place(const fs::path& target) {
  if (auto closed = close(); !closed) {
    failed_ = FileSink::Step::write;
    return closed;
  }
  if (auto made = makeDirs(target.parent_path(), fs::perms(0700)); !made) {
    failed_ = FileSink::Step::folder;
    return made;
  }
  if (auto placed = placeFile(file_.partial, target); !placed) {
    failed_ = FileSink::Step::place;
    return placed;
  }
  record_.forget();
  return {};
}

void SegmentedFetch::remove() {
  (void)close();
  record_.remove();
  layOut(0);
  recorded_ = 0;
  restartHash();
}

void SegmentedFetch::restartHash() {
  std::lock_guard lock(hashMutex_);
  hash_ = std::make_unique<Sha256>();
  hashed_ = 0;
}

}  // namespace varnok

#include "delta/large_file_fetch.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "app/stage_events.h"
#include "base/text_path.h"
#include "common/crypto.h"
#include "common/files.h"
#include "delta/block_sums.h"
#include "delta/chunk_index.h"
#include "delta/delta_assembly.h"
#include "delta/delta_plan.h"
#include "transfer/partial_file.h"
#include "log/log.h"
#include "platform/platform.h"
#include "service/byte_ranges.h"
#include "service/http_client.h"

namespace varnok {

namespace fs = std::filesystem;

namespace {

// The partial file's name after the digest, in the partial folder.
constexpr std::string_view kPartialSuffix = ".part";

constexpr std::size_t kReadBlock = 1024 * 1024;

// Why the delta route was left for the whole file; the attempt itself goes on.
struct Fallback {
  std::string reason;
};

class LargeFile {
 public:
  explicit LargeFile(const LargeFileFetch& job)
      : job_(job), record_(job.partialFolder / toPath(job.sha256 + std::string(kPartialSuffix)), job.sha256) {}
  ~LargeFile() { close(); }

  Result<std::int64_t> run() {
    if (auto made = makeDirs(job_.partialFolder, fs::perms(0700)); !made) {
      logf("Ошибка создания папки для {}: {}", job_.path, made.error().text());
      return fail(fmt::format("не удалось создать папку для {}", job_.path));
    }
    std::int64_t resumeAt = record_.recover();
    if (resumeAt > 0) logf("   📥 {}: докачка с {} байт ({:.1f} МБ)", job_.path, resumeAt, resumeAt / 1048576.0);

    auto plan = planFromOldFile(resumeAt);
    if (plan) {
      job_.onPlanned(network_ + plan->fetchBytes);
      delta_ = true;
      Status built = buildDelta(*plan);
      if (built) built = finish();
      if (built) {
        logf("{}: {} байт взято из старого файла, {} байт скачано", job_.path, plan->reusedBytes, network_);
        return network_;
      }
      if (!fallback_) return fail(built.error());  // a broken transfer: the next attempt goes on from the record
      logf("⚠️ {}: дельта не удалась ({}), файл скачивается целиком", job_.path, fallback_->reason);
      close();
      record_.remove();
      resumeAt = 0;
    } else if (fallback_) {
      logf("{}: без дельты ({}), файл скачивается целиком", job_.path, fallback_->reason);
    }
    delta_ = false;
    fallback_.reset();
    job_.onPlanned(network_ + job_.size - resumeAt);
    if (auto whole = downloadWhole(resumeAt); !whole) return fail(whole.error());
    if (auto placed = finish(); !placed) return fail(placed.error());
    logf("{}: скачан целиком, {} байт по сети", job_.path, network_);
    return network_;
  }

 private:
  // ---- the delta plan ----

  // The plan, or none with fallback_ saying why (none at all when there is no old file to start from).
  std::optional<DeltaPlan> planFromOldFile(std::int64_t resumeAt) {
    PathStatus old = pathStatus(job_.target);
    if (!old.exists() || old.isDir || old.size == 0) return std::nullopt;
    auto index = fetchIndex();
    if (!index) {
      fallback_ = Fallback{index.error().text()};
      return std::nullopt;
    }
    StageCounter comparing(job_.shell, "comparing", "bytes", static_cast<std::int64_t>(old.size));
    comparing.report();
    auto chunks = cutOldFile(job_.target, job_.path, [&](std::size_t read) {
      comparing.advance(static_cast<std::int64_t>(read));
      job_.onReceived(network_);  // nothing crosses the network meanwhile, yet the transfer is not stalled
    });
    comparing.report();
    if (!chunks) {
      fallback_ = Fallback{chunks.error().text()};
      return std::nullopt;
    }
    index_ = std::move(*index);
    // Never more through the index than the file itself costs.
    auto plan = planDelta(index_, *chunks, resumeAt, job_.size - resumeAt - network_);
    if (!plan) {
      fallback_ = Fallback{plan.error().text()};
      return std::nullopt;
    }
    if (plan->fetchBytes > 0) refine(*plan, static_cast<std::int64_t>(old.size));
    return std::move(*plan);
  }

  // Finds the unchanged blocks of the changed chunks through their block sums. Without the sums (an older
  // release, a failed request) the whole chunks are fetched, as planned.
  void refine(DeltaPlan& plan, std::int64_t oldSize) {
    BlockRefinement refinement(plan, index_, oldSize);
    if (refinement.empty()) return;
    Status fetched;
    for (const std::vector<ByteSpan>& ranges : rangeRequests(refinement.ranges())) {
      fetched = requestRanges(job_.baseURL + blockSumsPath(job_.sha256), ranges,
                              [&](std::int64_t at, std::string_view data) { return refinement.take(at, data); });
      if (!fetched) break;
    }
    if (fetched) fetched = refinement.complete();
    if (!fetched) {
      logf("{}: без сумм блоков ({}), изменённые блоки скачиваются целиком", job_.path, fetched.error().text());
      fallback_.reset();
      return;
    }
    std::ifstream old(job_.target, std::ios::binary);
    refinement.apply(plan, old);
  }

  Result<ChunkIndex> fetchIndex() {
    HttpRequest request;
    request.url = job_.baseURL + chunkIndexPath(job_.sha256);
    std::string body;
    long status = 0;
    const std::int64_t limit = maxChunkIndexBytes(job_.size);
    BodyHandler handler{[&](const HttpResponse& head) -> Status {
                          status = head.status;
                          if (status != 200) return fail(fmt::format("индекс блоков: сервер вернул {}", status));
                          return {};
                        },
                        [&](std::string_view data) -> Status {
                          body.append(data);
                          countNetwork(static_cast<std::int64_t>(data.size()));
                          if (static_cast<std::int64_t>(body.size()) > limit) return fail("индекс блоков слишком велик");
                          return {};
                        }};
    auto response = job_.client.stream(request, handler);
    if (!response) return fail(response.error());
    return decodeChunkIndex(body, job_.sha256, job_.size);
  }

  // ---- building the new file ----

  Status buildDelta(const DeltaPlan& plan) {
    if (auto opened = openPartial(plan.start); !opened) return opened;
    DeltaAssembly assembly(
        index_, plan, job_.path, [&](std::string_view data) { return append(data.data(), data.size()); },
        [&] { job_.onReceived(network_); });
    auto build = [&]() -> Status {
      if (auto opened = assembly.open(job_.target); !opened) return opened;
      for (const std::vector<ByteSpan>& ranges : rangeRequests(fetchedSpans(plan))) {
        if (auto fetched = requestRanges(job_.fileURL, ranges,
                                         [&](std::int64_t at, std::string_view data) { return assembly.take(at, data); });
            !fetched)
          return fetched;
        if (auto all = assembly.reached(ranges.back().end()); !all) return all;
      }
      return assembly.complete();
    };
    Status built = build();
    if (!built && assembly.fault()) fallback_ = Fallback{*assembly.fault()};
    return built;
  }

  // One Range request to `url`: every byte of the answer goes to `accept` with its offset, whether the server
  // answers with one part or several. A server that answers with the whole file ends the delta.
  Status requestRanges(const std::string& url, const std::vector<ByteSpan>& spans, const ByteRangesReader::Sink& accept) {
    std::string ranges;
    for (const ByteSpan& span : spans) ranges += fmt::format("{}{}-{}", ranges.empty() ? "bytes=" : ",", span.offset, span.end() - 1);
    std::optional<ByteRangesReader> multipart;
    std::int64_t single = 0;  // the next offset of a single-part answer
    std::optional<Error> stopped;
    HttpRequest request;
    request.url = url;
    request.headers.emplace_back("Range", ranges);
    BodyHandler handler{[&](const HttpResponse& head) -> Status {
                          if (head.status == 200) return stop(stopped, failFallback("сервер не поддерживает Range"));
                          if (head.status != 206) return stop(stopped, badStatus(head.status));
                          std::string type = head.header("Content-Type");
                          if (type.starts_with("multipart/byteranges")) {
                            multipart.emplace(boundaryOf(type), accept);
                            return {};
                          }
                          auto range = parseContentRange(head.header("Content-Range"));
                          if (!range) return stop(stopped, failFallback("ответ 206 без Content-Range"));
                          single = range->first;
                          return {};
                        },
                        [&](std::string_view data) -> Status {
                          if (countNetwork(static_cast<std::int64_t>(data.size())) > job_.size)
                            return stop(stopped, failFallback("по дельте пришло больше целого файла"));
                          Status taken = multipart ? multipart->feed(data) : accept(single, data);
                          single += static_cast<std::int64_t>(data.size());
                          if (!taken) return stop(stopped, taken);
                          return {};
                        }};
    auto response = job_.client.stream(request, handler);
    if (stopped) return fail(*stopped);
    if (!response) return broken(response.error());
    if (multipart && !multipart->done()) return broken(Error("ответ оборвался"));
    return {};
  }

  // ---- the whole file ----

  Status downloadWhole(std::int64_t resumeAt) {
    // Everything is there already (the last run stopped before the check): only the check is left.
    if (resumeAt >= job_.size) return openPartial(resumeAt);
    HttpRequest request;
    request.url = job_.fileURL;
    if (resumeAt > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", resumeAt));
    std::optional<Error> stopped;
    BodyHandler handler{[&](const HttpResponse& head) -> Status {
                          if (head.status != 200 && head.status != 206) return stop(stopped, badStatus(head.status));
                          std::int64_t from = 0;
                          if (head.status == 206) {
                            auto range = parseContentRange(head.header("Content-Range"));
                            if (!range || range->first != resumeAt)
                              return stop(stopped, fail(fmt::format("неверный ответ на докачку {}", job_.path)));
                            from = resumeAt;
                          }
                          // A 200 starts the file over: the server ignored the range.
                          if (auto opened = openPartial(from); !opened) return stop(stopped, opened);
                          return {};
                        },
                        [&](std::string_view data) -> Status {
                          countNetwork(static_cast<std::int64_t>(data.size()));
                          if (auto written = append(data.data(), data.size()); !written) return stop(stopped, written);
                          return {};
                        }};
    auto response = job_.client.stream(request, handler);
    if (stopped) return fail(*stopped);
    if (!response && !file_) {
      logf("Ошибка скачивания {}: {}", job_.path, response.error().text());
      return fail(fmt::format("не удалось скачать файл {}", job_.path));
    }
    if (!response) return broken(response.error());
    return {};
  }

  // ---- the partial file ----

  // Opens the partial to grow from `from`: what it holds before that is read back into the digest.
  Status openPartial(std::int64_t from) {
    close();
    hash_ = std::make_unique<Sha256>();
    std::error_code ec;
    if (from > 0) fs::resize_file(record_.partial(), static_cast<std::uintmax_t>(from), ec);
    file_ = platform::openFile(record_.partial(), from > 0 && !ec ? "r+b" : "w+b");
    if (!file_) {
      logf("Ошибка создания файла {}: {}", toText(record_.partial()), errnoText());
      return fail(fmt::format("не удалось создать файл {}", job_.path));
    }
    length_ = 0;
    if (from > 0 && !ec) {
      StageCounter resuming(job_.shell, "resuming", "bytes", from);
      resuming.report();
      while (std::size_t n = std::fread(readBuffer_.data(), 1, readBuffer_.size(), file_)) {
        hash_->update(readBuffer_.data(), n);
        length_ += static_cast<std::int64_t>(n);
        resuming.advance(static_cast<std::int64_t>(n));
      }
      resuming.report();
      if (std::ferror(file_) || length_ != from || std::fseek(file_, 0, SEEK_END) != 0)
        return fail(fmt::format("не удалось прочитать файл {} для проверки", job_.path));
    }
    if (auto recorded = record_.record(file_, length_); !recorded) return fail(recorded.error());
    return {};
  }

  Status append(const char* data, std::size_t size) {
    if (std::fwrite(data, 1, size, file_) != size) {
      logf("Ошибка записи файла {}: {}", toText(record_.partial()), errnoText());
      return fail(fmt::format("не удалось записать файл {}", job_.path));
    }
    hash_->update(data, size);
    length_ += static_cast<std::int64_t>(size);
    return record_.advance(file_, length_);
  }

  // Checks the finished partial against the manifest's digest and moves it over the old file.
  Status finish() {
    if (!file_) return fail(fmt::format("не удалось открыть файл {} для проверки", job_.path));
    bool flushed = std::fflush(file_) == 0;
    close();
    if (!flushed) return fail(fmt::format("не удалось записать файл {}", job_.path));
    if (hash_->finishHex() != job_.sha256) {
      record_.remove();
      if (delta_) return failFallback("итоговый хеш не совпал с манифестом");
      return fail(fmt::format("файл {} скачан с ошибкой (не совпадает хеш)", job_.path));
    }
    if (auto made = makeDirs(job_.target.parent_path(), fs::perms(0700)); !made) {
      logf("Ошибка создания папки для {}: {}", job_.path, made.error().text());
      return fail(fmt::format("не удалось создать папку для {}", job_.path));
    }
    // The partial lies beside the game folder, usually on its volume; on another one it is copied beside
    // the target first, so the old file stays whole until the new one replaces it.
    if (auto placed = placeFile(record_.partial(), job_.target); !placed) {
      logf("Ошибка создания файла {}: {}", job_.path, placed.error().text());
      return fail(fmt::format("не удалось создать файл {}", job_.path));
    }
    record_.forget();
    return {};
  }

  void close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

  // ---- outcomes ----

  std::int64_t countNetwork(std::int64_t bytes) {
    network_ += bytes;
    job_.onReceived(network_);
    return network_;
  }

  Status failFallback(std::string reason) {
    fallback_ = Fallback{reason};
    return fail(std::move(reason));
  }

  Status badStatus(long status) {
    logf("Сервер вернул {} для {}", status, job_.path);
    return fail(fmt::format("сервер вернул ошибку {} для {}", status, job_.path));
  }

  // A transfer that broke off: what is on disk is recorded, so the next attempt (or the next start) goes on.
  Status broken(const Error& cause) {
    if (file_) (void)record_.record(file_, length_);
    return fail(Error::wrap(fmt::format("ошибка скачивания {}", job_.path), cause));
  }

  // Keeps why a handler ended the transfer: the client returns the handler's error, but the fallback or
  // the attempt's text must survive it.
  static Status stop(std::optional<Error>& stopped, const Status& why) {
    stopped = why.error();
    return why;
  }

  const LargeFileFetch& job_;
  FlushRecord record_;
  ChunkIndex index_;
  std::optional<Fallback> fallback_;
  bool delta_ = false;  // building from the old file and ranges, not downloading the whole file
  std::FILE* file_ = nullptr;
  std::unique_ptr<Sha256> hash_;
  std::int64_t length_ = 0;   // bytes in the partial
  std::int64_t network_ = 0;  // bytes received in this attempt
  std::vector<char> readBuffer_ = std::vector<char>(kReadBlock);
};

}  // namespace

Result<std::int64_t> fetchLargeFile(const LargeFileFetch& job) { return LargeFile(job).run(); }

fs::path partialFolderFor(const fs::path& gameFolder) { return besideGameFolder(gameFolder, "varnok-downloads"); }

bool isLargeDownload(const ClientFileInfo& file) { return file.Size >= kLargeFileSize && isDigestName(file.SHA256); }

void removeStaleFilePartials(const fs::path& gameFolder, const std::vector<const ClientFileInfo*>& wanted) {
  std::vector<std::string> keep;
  for (const ClientFileInfo* file : wanted)
    if (isLargeDownload(*file)) keep.push_back(file->SHA256);
  removeStalePartials(partialFolderFor(gameFolder), "", kPartialSuffix, keep);
}

}  // namespace varnok

#include "delta/large_file_fetch.h"

#include <fmt/core.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "page/stage_events.h"
#include "base/text_path.h"
#include "common/files.h"
#include "delta/block_sums.h"
#include "delta/chunk_index.h"
#include "delta/delta_assembly.h"
#include "delta/delta_plan.h"
#include "hosts/content_sources.h"
#include "hosts/segmented_fetch.h"
#include "log/log.h"
#include "transfer/download_pause.h"
#include "transfer/file_sink.h"
#include "transfer/memory_sink.h"
#include "transfer/partial_file.h"
#include "transfer/ranges_sink.h"
#include "transfer/transfer.h"
#include "transfer/validators.h"

namespace varnok {

namespace fs = std::filesystem;

namespace {

// The partial file's name after the digest, in the partial folder.
constexpr std::string_view kPartialSuffix = ".part";

// Why the delta route was left for the whole file; the attempt itself goes on.
struct Fallback {
  std::string reason;
};

// The answer to one request of ranges: every byte goes to `target` with its offset, and the ranges still
// wanted are those past the last byte that came, so that a request handed on to another host goes on at
// the byte where the last one stopped.
class RangesRequest final : public RangesSink {
 public:
  RangesRequest(std::vector<ByteSpan> spans, const Target& target)
      : RangesSink([this, target](std::int64_t at, std::string_view data) -> Status {
          if (auto taken = target(at, data); !taken) return taken;
          next_ = std::max(next_, at + static_cast<std::int64_t>(data.size()));
          return {};
        }),
        spans_(std::move(spans)) {}

  std::vector<ByteRange> wanted() const override {
    std::vector<ByteRange> ranges;
    for (const ByteSpan& span : spans_)
      if (span.end() > next_) ranges.push_back({std::max(span.offset, next_), span.end() - 1});
    return ranges;
  }

 private:
  const std::vector<ByteSpan> spans_;
  std::int64_t next_ = 0;
};

// The places of a file's entries in the content tree.
std::string treePath(std::string_view folder, const std::string& sha256) { return std::string(folder) + "/" + sha256; }

// One attempt at one large file: the delta when it can be had, the whole file otherwise. Every request goes
// through the transfer; the file grows in one partial, named after its digest, on either route.
class LargeFile {
 public:
  explicit LargeFile(const LargeFileFetch& job)
      : job_(job), partial_(largeFilePartial(job.partialFolder, job.sha256), job.sha256, job.shell) {}

  Result<std::int64_t> run() {
    if (auto made = makeDirs(job_.partialFolder, fs::perms(0700)); !made) {
      logf("Ошибка создания папки для {}: {}", job_.path, made.error().text());
      return fail(fmt::format("не удалось создать папку для {}", job_.path));
    }
    std::int64_t resumeAt = partial_.recover();
    if (resumeAt > 0) logf("   📥 {}: докачка с {} байт ({:.1f} МБ)", job_.path, resumeAt, resumeAt / 1048576.0);

    auto plan = planFromOldFile(resumeAt);
    // A chunk index the pause broke off is no reason to give up the delta: the attempt after the pause plans anew.
    if (DownloadPause& pause = DownloadPause::process(); !plan && pause.holding()) return fail(pause.haltError());
    if (plan) {
      job_.onPlanned(network_ + plan->fetchBytes);
      Status built = buildDelta(*plan);
      if (built) {
        logf("{}: {} байт взято из старого файла, {} байт скачано", job_.path, plan->reusedBytes, network_);
        for (const auto& [source, bytes] : bySource_)
          if (bytes > 0) logf("   {}: {} байт с {}", job_.path, bytes, source);
        return network_;
      }
      if (!fallback_) return fail(built.error());  // a broken transfer: the next attempt goes on from the record
      logf("⚠️ {}: дельта не удалась ({}), файл скачивается целиком",
           job_.path, fallback_->reason);
      partial_.remove();
      resumeAt = 0;
    } else if (fallback_) {
      logf("{}: без дельты ({}), файл скачивается целиком", job_.path, fallback_->reason);
    }
    fallback_.reset();
    job_.onPlanned(network_ + job_.size - resumeAt);
    if (auto whole = downloadWhole(resumeAt); !whole) return fail(whole.error());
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

  // An index a host sends that does not decode for this file drops the host; the next one is asked.
  Result<ChunkIndex> fetchIndex() {
    for (;;) {
      MemorySink body;
      LengthCheck bound(maxChunkIndexBytes(job_.size), std::nullopt);
      HostedEnd hosted = job_.sources.fetch(
          {.path = treePath("chunks", job_.sha256), .serviceURL = job_.baseURL + chunkIndexPath(job_.sha256)}, body,
          {&bound}, counter(), [] { return Status{}; }, asking());
      const TransferEnd& end = hosted.end;
      if (end.kind == TransferEnd::Kind::status) return fail(fmt::format("индекс блоков: сервер вернул {}", end.status));
      if (end.refusedBy == &bound) return fail("индекс блоков слишком велик");
      if (!end.done()) return fail(*end.error);
      auto index = decodeChunkIndex(body.bytes(), job_.sha256, job_.size);
      if (index || !hosted.fromHost) return index;
      job_.sources.dropHost(hosted.source, "индекс блоков: " + index.error().text(),
                            static_cast<std::int64_t>(body.bytes().size()));
    }
  }

  // Finds the unchanged blocks of the changed chunks through their block sums. Without the sums (an older
  // release, a failed request) the whole chunks are fetched, as planned.
  // Sums from hosts that do not hold drop those hosts, and the sums are asked again of the others.
  void refine(DeltaPlan& plan, std::int64_t oldSize) {
    std::optional<BlockRefinement> refinement;
    Status fetched;
    for (;;) {
      refinement.emplace(plan, index_, oldSize);
      if (refinement->empty()) return;
      std::vector<std::string> hosts;  // those whose answers the sums came from
      bool content = false;            // the sums came and did not hold
      for (const std::vector<ByteSpan>& ranges : requestsOf(refinement->ranges())) {
        fetched = requestRanges(treePath("blocks", job_.sha256), job_.baseURL + blockSumsPath(job_.sha256), ranges,
                                [&](std::int64_t at, std::string_view data) { return refinement->take(at, data); });
        if (last_.fromHost && std::find(hosts.begin(), hosts.end(), last_.source) == hosts.end())
          hosts.push_back(last_.source);
        content = !fetched && last_.end.kind == TransferEnd::Kind::sink;
        if (!fetched) break;
      }
      if (fetched) {
        fetched = refinement->complete();
        content = !fetched;
      }
      if (fetched || !content || hosts.empty()) break;
      for (const std::string& host : hosts) job_.sources.dropHost(host, "суммы блоков: " + fetched.error().text(), 0);
      fallback_.reset();
    }
    if (!fetched) {
      logf("{}: без сумм блоков ({}), изменённые блоки скачиваются целиком", job_.path, fetched.error().text());
      fallback_.reset();
      return;
    }
    std::ifstream old(job_.target, std::ios::binary);
    refinement->apply(plan, old);
  }

  // ---- building the new file ----

  // The partial grows from the plan's start (what it holds before that is read back into the digest) with
  // the assembly's output, and goes into place once the whole file matches the manifest.
  // A host whose bytes did not make their chunk is dropped, and the file built again from the plan's start
  // from the hosts left (the service at the end): the bytes it cost until then are all it costs.
  Status buildDelta(const DeltaPlan& plan) {
    for (;;) {
      Status built = buildDeltaOnce(plan);
      if (built || !hostFault_) return built;
      logf("⚠️ {}: {} ({}), дельта собирается заново с других серверов", job_.path, fallback_->reason, *hostFault_);
      job_.sources.dropHost(*hostFault_, fallback_->reason, hostFaultBytes_);
      hostFault_.reset();
      fallback_.reset();
    }
  }

  Status buildDeltaOnce(const DeltaPlan& plan) {
    last_ = {};  // a fault before the first answer (the old file) is no host's
    Sha256Check digest(job_.sha256);
    if (auto begun = partial_.begin(plan.start, [&](std::string_view data) { return digest.take(data); }); !begun)
      return partialFailed(begun.error());
    // The assembly reads the old file, which the new one replaces: it is closed before the partial takes the
    // old file's place (Windows does not replace a file that is open).
    {
      DeltaAssembly assembly(
          index_, plan, job_.path,
          [&](std::string_view data) -> Status {
            (void)digest.take(data);
            if (auto written = partial_.write(data); !written) return partialFailed(written.error());
            return {};
          },
          [&] { job_.onReceived(network_); });
      auto build = [&]() -> Status {
        if (auto opened = assembly.open(job_.target); !opened) return opened;
        for (const std::vector<ByteSpan>& ranges : requestsOf(fetchedSpans(plan))) {
          if (auto fetched = requestRanges(treePath("files", job_.sha256), job_.fileURL, ranges,
                                           [&](std::int64_t at, std::string_view data) { return assembly.take(at, data); });
              !fetched)
            return fetched;
          if (auto all = assembly.reached(ranges.back().end()); !all) return all;
        }
        return assembly.complete();
      };
      if (Status built = build(); !built) {
        if (assembly.fault()) {
          fallback_ = Fallback{*assembly.fault()};
          if (last_.fromHost) {
            hostFault_ = last_.source;
            hostFaultBytes_ = last_.end.received;
          }
        } else
          (void)partial_.settle();  // what is on disk is recorded, so the next attempt goes on from it
        return built;
      }
    }
    if (!digest.finish()) return failFallback("итоговый хеш не совпал с манифестом");
    return place();
  }

  // How `spans` are asked for: the service takes several ranges in one request; content hosts are asked one
  // range a request, since many CDNs and caches answer a request for several with the whole entry (and over
  // HTTP/2 a request more costs no connection).
  std::vector<std::vector<ByteSpan>> requestsOf(const std::vector<ByteSpan>& spans) const {
    if (job_.sources.choice().order().empty()) return rangeRequests(spans);
    std::vector<std::vector<ByteSpan>> requests;
    for (const ByteSpan& span : spans) requests.push_back({span});
    return requests;
  }

  // One request of `spans` of the tree's `path` (the service's `serviceURL` last): every byte of the answer
  // goes to `target` with its offset, whether the server answers with one part or several. A host that
  // answers with the whole file or fails is dropped and the next one asked for the rest; the service doing
  // so ends the delta, and so does an answer that brings more than the whole file would have cost.
  Status requestRanges(const std::string& path, const std::string& serviceURL, const std::vector<ByteSpan>& spans,
                       const RangesSink::Target& target) {
    RangesRequest answer(spans, target);
    LengthCheck budget(job_.size - network_, std::nullopt);
    last_ = job_.sources.fetch({.path = path, .serviceURL = serviceURL}, answer, {&answer, &budget}, counter(),
                               [] { return Status{}; }, asking());
    const TransferEnd& end = last_.end;
    if (end.done() && !answer.complete()) return broken(Error("ответ оборвался"));
    switch (end.kind) {
      case TransferEnd::Kind::done:
        return {};
      case TransferEnd::Kind::status:
        return badStatus(end.status);
      case TransferEnd::Kind::refused:
        if (end.refusedBy == &budget) return failFallback("по дельте пришло больше целого файла");
        return failFallback(end.error->text());
      case TransferEnd::Kind::sink:
        return fail(*end.error);  // the target's own: the assembly says whether it was the content
      case TransferEnd::Kind::unanswered:
      case TransferEnd::Kind::broken:
        break;
    }
    return broken(*end.error);
  }

  // ---- the whole file ----

  // From the partial's end (or from the start when the server ignores the range), with the checks as the
  // bytes arrive; everything already there (the last run stopped before the check) only goes through them.
  Status downloadWhole(std::int64_t resumeAt) {
    if (!job_.sources.choice().order().empty()) return downloadSegments();
    ContentRangeCheck range;
    LengthCheck length(job_.size, std::nullopt);
    Sha256Check digest(job_.sha256);
    const std::vector<Validator*> checks{&range, &length, &digest};
    TransferEnd end = resumeAt >= job_.size
                          ? checkHeld(partial_, checks)
                          : transferOnce(job_.sources.service().client, {{job_.fileURL}, {}}, partial_, checks, counter());
    switch (end.kind) {
      case TransferEnd::Kind::done:
        return place();
      case TransferEnd::Kind::status:
        return badStatus(end.status);
      case TransferEnd::Kind::refused:
        if (end.refusedBy == &range) return fail(fmt::format("неверный ответ на докачку {}", job_.path));
        partial_.remove();
        return fail(fmt::format("файл {} скачан с ошибкой ({})", job_.path, end.error->text()));
      case TransferEnd::Kind::sink:
        return partialFailed(*end.error);
      case TransferEnd::Kind::unanswered:
        return unanswered(*end.error);
      case TransferEnd::Kind::broken:
        break;
    }
    return broken(*end.error);
  }

  // From the content hosts, in segments from several at once, into the same partial and record.
  Status downloadSegments() {
    if (auto closed = partial_.close(); !closed) return partialFailed(closed.error());
    SegmentedFetch fetch(job_.sources,
                         {.path = treePath("files", job_.sha256),
                          .serviceURL = job_.fileURL,
                          .sha256 = job_.sha256,
                          .size = job_.size,
                          .partial = partial_.partial(),
                          .name = job_.path},
                         job_.shell);
    fetch.recover();
    std::mutex counting;  // the segments' exchanges count from threads of their own
    TransferEnd end = fetch.run([&](std::int64_t bytes) {
      std::lock_guard lock(counting);
      network_ += bytes;
      job_.onReceived(network_);
    });
    switch (end.kind) {
      case TransferEnd::Kind::done:
        for (const auto& [source, bytes] : fetch.bytesBySource()) logf("   {}: {} байт с {}", job_.path, bytes, source);
        if (auto placed = fetch.place(job_.target); !placed) return partialFailed(placed.error(), fetch.failedStep());
        return {};
      case TransferEnd::Kind::status:
        return badStatus(end.status);
      case TransferEnd::Kind::refused:
        fetch.remove();
        return fail(fmt::format("файл {} скачан с ошибкой ({})", job_.path, end.error->text()));
      case TransferEnd::Kind::sink:
        return partialFailed(*end.error, fetch.failedStep());
      case TransferEnd::Kind::unanswered:
        return unanswered(*end.error);
      case TransferEnd::Kind::broken:
        break;
    }
    return broken(*end.error);
  }

  // ---- the partial file ----

  // Moves the checked partial over the old file. The partial lies beside the game folder, usually on its
  // volume; on another one it is copied beside the target first, so the old file stays whole until the new
  // one replaces it.
  Status place() {
    if (auto placed = partial_.place(job_.target); !placed) return partialFailed(placed.error());
    return {};
  }

  // The partial's failure, in this route's words; `cause` goes to the log.
  Status partialFailed(const Error& cause) { return partialFailed(cause, partial_.failedStep()); }
  Status partialFailed(const Error& cause, std::optional<FileSink::Step> step) {
    switch (step.value_or(FileSink::Step::write)) {
      case FileSink::Step::folder:
        logf("Ошибка создания папки для {}: {}", job_.path, cause.text());
        return fail(fmt::format("не удалось создать папку для {}", job_.path));
      case FileSink::Step::open:
      case FileSink::Step::place:
        logf("Ошибка создания файла {}: {}", job_.path, cause.text());
        return fail(fmt::format("не удалось создать файл {}", job_.path));
      case FileSink::Step::replay:
        logf("Ошибка чтения файла {}: {}", toText(partial_.partial()), cause.text());
        return fail(fmt::format("не удалось прочитать файл {} для проверки", job_.path));
      case FileSink::Step::write:
        break;
    }
    logf("Ошибка записи файла {}: {}", toText(partial_.partial()), cause.text());
    return fail(fmt::format("не удалось записать файл {}", job_.path));
  }

  // ---- outcomes ----

  // Counts the bytes that cross the network, for the page and the delta's budget.
  std::function<void(std::int64_t)> counter() {
    return [this](std::int64_t bytes) {
      network_ += bytes;
      bySource_[source_] += bytes;
      job_.onReceived(network_);
    };
  }
  // Which address the next exchange asks, for the bytes by source.
  std::function<void(const std::string&, bool)> asking() {
    return [this](const std::string& source, bool) { source_ = source; };
  }

  Status failFallback(std::string reason) {
    fallback_ = Fallback{reason};
    return fail(std::move(reason));
  }

  Status unanswered(const Error& cause) {
    logf("Ошибка скачивания {}: {}", job_.path, cause.text());
    return fail(fmt::format("не удалось скачать файл {}", job_.path));
  }

  Status badStatus(long status) {
    logf("Сервер вернул {} для {}", status, job_.path);
    return fail(fmt::format("сервер вернул ошибку {} для {}", status, job_.path));
  }

  // A transfer that broke off: the partial keeps what came, so the next attempt (or the next start) goes on.
  Status broken(const Error& cause) { return fail(Error::wrap(fmt::format("ошибка скачивания {}", job_.path), cause)); }

  const LargeFileFetch& job_;
  FileSink partial_;
  ChunkIndex index_;
  std::optional<Fallback> fallback_;
  HostedEnd last_;                        // how the last request of ranges ended, and where from
  std::optional<std::string> hostFault_;  // the host whose bytes failed the delta's chunk check
  std::int64_t hostFaultBytes_ = 0;
  std::int64_t network_ = 0;  // bytes received in this attempt
  // The delta's bytes by the address that sent them: a host's base address, or the service's address.
  std::map<std::string, std::int64_t> bySource_;
  std::string source_;
};

}  // namespace

Result<std::int64_t> fetchLargeFile(const LargeFileFetch& job) { return LargeFile(job).run(); }

fs::path largeFilePartial(const fs::path& partialFolder, const std::string& sha256) {
  return partialFolder / toPath(sha256 + std::string(kPartialSuffix));
}

fs::path partialFolderFor(const fs::path& gameFolder) { return besideGameFolder(gameFolder, "varnok-downloads"); }

bool isLargeDownload(const ClientFileInfo& file) { return file.Size >= kLargeFileSize && isDigestName(file.SHA256); }

void removeStaleFilePartials(const fs::path& gameFolder, const std::vector<const ClientFileInfo*>& wanted) {
  std::vector<std::string> keep;
  for (const ClientFileInfo* file : wanted)
    if (isLargeDownload(*file)) keep.push_back(file->SHA256);
  removeStalePartials(partialFolderFor(gameFolder), "", kPartialSuffix, keep);
}

}  // namespace varnok

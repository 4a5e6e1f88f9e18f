#include "delta/large_file_fetch.h"

#include <fmt/core.h>

#include <fstream>
#include <optional>
#include <vector>

#include "page/stage_events.h"
#include "base/text_path.h"
#include "common/files.h"
#include "delta/block_sums.h"
#include "delta/chunk_index.h"
#include "delta/delta_assembly.h"
#include "delta/delta_plan.h"
#include "log/log.h"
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

// One attempt at one large file: the delta when it can be had, the whole file otherwise. Every request goes
// through the transfer; the file grows in one partial, named after its digest, on either route.
class LargeFile {
 public:
  explicit LargeFile(const LargeFileFetch& job)
      : job_(job),
        partial_(job.partialFolder / toPath(job.sha256 + std::string(kPartialSuffix)), job.sha256, job.shell) {}

  Result<std::int64_t> run() {
    if (auto made = makeDirs(job_.partialFolder, fs::perms(0700)); !made) {
      logf("Ошибка создания папки для {}: {}", job_.path, made.error().text());
      return fail(fmt::format("не удалось создать папку для {}", job_.path));
    }
    std::int64_t resumeAt = partial_.recover();
    if (resumeAt > 0) logf("   📥 {}: докачка с {} байт ({:.1f} МБ)", job_.path, resumeAt, resumeAt / 1048576.0);

    auto plan = planFromOldFile(resumeAt);
    if (plan) {
      job_.onPlanned(network_ + plan->fetchBytes);
      Status built = buildDelta(*plan);
      if (built) {
        logf("{}: {} байт взято из старого файла, {} байт скачано", job_.path, plan->reusedBytes, network_);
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

  Result<ChunkIndex> fetchIndex() {
    MemorySink body;
    LengthCheck bound(maxChunkIndexBytes(job_.size), std::nullopt);
    TransferEnd end =
        transferOnce(job_.client, {{job_.baseURL + chunkIndexPath(job_.sha256)}, {}}, body, {&bound}, counter());
    if (end.kind == TransferEnd::Kind::status) return fail(fmt::format("индекс блоков: сервер вернул {}", end.status));
    if (end.refusedBy == &bound) return fail("индекс блоков слишком велик");
    if (!end.done()) return fail(*end.error);
    return decodeChunkIndex(body.bytes(), job_.sha256, job_.size);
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

  // ---- building the new file ----

  // The partial grows from the plan's start (what it holds before that is read back into the digest) with
  // the assembly's output, and goes into place once the whole file matches the manifest.
  Status buildDelta(const DeltaPlan& plan) {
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
        for (const std::vector<ByteSpan>& ranges : rangeRequests(fetchedSpans(plan))) {
          if (auto fetched =
                  requestRanges(job_.fileURL, ranges,
                                [&](std::int64_t at, std::string_view data) { return assembly.take(at, data); });
              !fetched)
            return fetched;
          if (auto all = assembly.reached(ranges.back().end()); !all) return all;
        }
        return assembly.complete();
      };
      if (Status built = build(); !built) {
        if (assembly.fault())
          fallback_ = Fallback{*assembly.fault()};
        else
          (void)partial_.settle();  // what is on disk is recorded, so the next attempt goes on from it
        return built;
      }
    }
    if (!digest.finish()) return failFallback("итоговый хеш не совпал с манифестом");
    return place();
  }

  // One request of `spans` to `url`: every byte of the answer goes to `target` with its offset, whether the
  // server answers with one part or several. A server that answers with the whole file ends the delta, and
  // so does one that sends more than the whole file would have cost.
  Status requestRanges(const std::string& url, const std::vector<ByteSpan>& spans, const RangesSink::Target& target) {
    std::vector<ByteRange> ranges;
    for (const ByteSpan& span : spans) ranges.push_back({span.offset, span.end() - 1});
    RangesSink answer(target);
    LengthCheck budget(job_.size - network_, std::nullopt);
    TransferEnd end = transferOnce(job_.client, {{url}, ranges}, answer, {&answer, &budget}, counter());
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
    ContentRangeCheck range;
    LengthCheck length(job_.size, std::nullopt);
    Sha256Check digest(job_.sha256);
    const std::vector<Validator*> checks{&range, &length, &digest};
    TransferEnd end = resumeAt >= job_.size
                          ? checkHeld(partial_, checks)
                          : transferOnce(job_.client, {{job_.fileURL}, {}}, partial_, checks, counter());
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
        logf("Ошибка скачивания {}: {}", job_.path, end.error->text());
        return fail(fmt::format("не удалось скачать файл {}", job_.path));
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
  Status partialFailed(const Error& cause) {
    switch (partial_.failedStep().value_or(FileSink::Step::write)) {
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
      job_.onReceived(network_);
    };
  }

  Status failFallback(std::string reason) {
    fallback_ = Fallback{reason};
    return fail(std::move(reason));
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
  std::int64_t network_ = 0;  // bytes received in this attempt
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

// DownloadAndExtractArchive: the whole client as one ZIP archive, downloaded into a temporary file beside
// the game folder, checked, extracted beside the game folder, its signed files moved into place and the
// installation finalised. The temporary file is named after the archive's digest and keeps a record of what
// of it is on disk, so a transfer broken off within the call, or by a restart, a crash or a power cut, goes on
// where it stopped.

#include "archive/archive_install.h"

#include <chrono>
#include <cstdlib>
#include <unordered_map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "page/stage_events.h"
#include "archive/unzip.h"
#include "base/text_path.h"
#include "common/case_folding.h"
#include "common/files.h"
#include "common/url.h"
#include "environment/components.h"
#include "hosts/content_sources.h"
#include "hosts/segmented_fetch.h"
#include "log/log.h"
#include "platform/platform.h"
#include "service/http_client.h"
#include "settings/settings.h"
#include "transfer/disk_room.h"
#include "transfer/download_pause.h"
#include "transfer/file_sink.h"
#include "transfer/partial_file.h"
#include "transfer/progress.h"
#include "transfer/transfer.h"
#include "transfer/validators.h"
#include "update/cleanup.h"
#include "update/client_paths.h"
#include "update/verified_manifest.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// Without a digest to name it after, the archive waits under a fixed name and is never continued by a
// later call: nothing would tell its bytes from another version's.
constexpr const char* kTempName = "varnok-client.zip.download";
constexpr std::string_view kPartialPrefix = "varnok-client-";
constexpr std::string_view kPartialSuffix = ".zip.download";
// Where the archive is unpacked before its files take their places.
constexpr const char* kStagingName = "varnok-client.unpacking";
constexpr const char* kReportContext = "download_archive";

// The transfer of the archive into the temporary file, a FileSink: its length is what the file holds, so a
// broken attempt asks for the rest with Range, and a ranged answer that starts elsewhere is refused, never
// appended. With a record (an archive with a digest) it starts from what an earlier call flushed and
// recorded, read back into the digest under the "resuming" stage. The digest grows with the file, so it is
// known the moment the transfer ends instead of costing a second pass over the archive.
//
// When the call has content hosts, an archive with a digest and a size comes from them instead, in segments
// from several hosts at once (archive/<sha256>.zip), the service's address last; the partial and its record
// are the same, so either way goes on from what the other left.
class ArchiveDownload {
 public:
  ArchiveDownload(EventSink* shell, const UpdateService& service, std::string url, fs::path tempPath,
                  std::int64_t total, const std::string& sha256)
      : shell_(shell),
        service_(service),
        url_(std::move(url)),
        total_(total),
        sha256_(sha256),
        sink_(isDigestName(sha256) ? FileSink(tempPath, sha256, shell) : FileSink(tempPath, shell)),
        sources_(service) {
    if (isDigestName(sha256) && total > 0 && !sources_.choice().order().empty())
      segmented_.emplace(sources_,
                         SegmentedFile{.path = "archive/" + sha256 + ".zip",
                                       .serviceURL = url_,
                                       .sha256 = sha256,
                                       .size = total,
                                       .partial = tempPath,
                                       .name = "ZIP"},
                         shell);
  }

  // Runs the attempts. Fails at once when the file can't be opened or written; otherwise the last cause,
  // if every attempt failed.
  Status run() {
    // The player may pause the transfer (not the unpacking that follows).
    DownloadPause::Active downloading(DownloadPause::process());
    const std::int64_t recovered = segmented_ ? segmented_->recover() : sink_.recover();
    // What crosses the network in this call against what it must: a resumed archive's earlier part is neither.
    ProgressMeter progress(shell_, total_ > 0 ? total_ - recovered : total_, ProgressMeter::Shown::asCounted);
    progress.start();
    // An earlier call got it all; a range would get 416 (the segments only read it back into the digest).
    if (!segmented_ && total_ > 0 && recovered >= total_) return rehashWhole();
    std::optional<Error> fatal;
    Status fetched = withAttempts(
        [&](int) -> Status { return segmented_ ? segmentsOnce(progress, recovered, fatal) : attemptOnce(progress, fatal); },
        [&](int attempt, const Error& error) {
          if (fatal) return RetryDecision{.again = false};
          if (broken_) {  // the body broke off: ask for the rest at once
            logf("⚠️ Обрыв на {}/{} байт: {}", received(), total_, error.text());
            return RetryDecision{};
          }
          // No answer, a status other than 200 and 206 or a range not asked for: wait a little longer each time.
          logf("⚠️ ZIP {}: {}", attemptText(attempt), error.text());
          return RetryDecision{.again = true, .pause = std::chrono::seconds(attempt)};
        });
    if (fatal) return fail(std::move(*fatal));
    // A stopped download keeps its partial for the next call, as a paused one does.
    if (!fetched && DownloadPause::process().stopped()) return fetched;
    if (!fetched) {
      Error cause = broken_ ? Error(fmt::format("обрыв на {} байт", received())) : fetched.error();
      remove();
      return fail(Error::wrap("ZIP не скачался " + afterAttemptsText(), std::move(cause)));
    }
    if (auto closed = segmented_ ? segmented_->close() : sink_.close(); !closed)
      return fail(Error::wrap("write", closed.error()));
    return {};
  }

  std::int64_t received() const { return segmented_ ? segmented_->held() : sink_.length(); }
  // The last attempt ended on the file: it could not be opened or written, and what it holds is kept.
  bool sinkFailed() const { return sinkFailed_; }
  // Removes the temporary file and its record.
  void remove() {
    if (segmented_) segmented_->remove();
    sink_.remove();
  }
  // The digest of the finished file, as lower-case hex; after run() succeeded. The segments' fetch ends only
  // once the whole file matched the signed digest.
  const std::string& digest() const { return segmented_ ? sha256_ : digest_.digest(); }

 private:
  // One attempt of the segments: what is missing, from the hosts. Bytes of a broken exchange stay in the
  // partial, so the meter keeps them.
  Status segmentsOnce(ProgressMeter& progress, std::int64_t recovered, std::optional<Error>& fatal) {
    if (recovered > 0)
      logf("   📥 Докачка с {} байт ({:.1f} МБ)...", recovered, static_cast<double>(recovered) / (1 << 20));
    broken_ = false;
    TransferEnd end = segmented_->run([&](std::int64_t bytes) { progress.add(bytes); });
    progress.add(0, true);
    switch (end.kind) {
      case TransferEnd::Kind::done:
        for (const auto& [source, bytes] : segmented_->bytesBySource()) logf("   ZIP: {} байт с {}", bytes, source);
        return {};
      case TransferEnd::Kind::broken:
        broken_ = true;
        return fail(*end.error);
      case TransferEnd::Kind::sink:
        sinkFailed_ = true;
        fatal = sinkFailure(*end.error, segmented_->failedStep());
        return fail(*fatal);
      case TransferEnd::Kind::refused:
        // The service's own bytes did not make the signed digest either: the next attempt starts anew.
        segmented_->remove();
        return fail(Error::wrap("ZIP скачан с ошибкой", *end.error));
      case TransferEnd::Kind::status:
      case TransferEnd::Kind::unanswered:
        break;
    }
    return fail(*end.error);
  }

  Status attemptOnce(ProgressMeter& progress, std::optional<Error>& fatal) {
    if (sink_.resumeAt() > 0)
      logf("   📥 Докачка с {} байт ({:.1f} МБ)...", sink_.resumeAt(), static_cast<double>(sink_.resumeAt()) / (1 << 20));
    broken_ = false;
    std::int64_t shown = sink_.length();  // what the meter has counted of the file
    auto count = [&](bool now) {
      progress.add(sink_.length() - shown, now);
      shown = sink_.length();
    };
    bool begun = false;
    TransferEnd end = transferOnce(
        service_.client, TransferRequest{{url_}, {}}, sink_, {&range_, &digest_}, [&](std::int64_t) { count(false); },
        [&] {
          // A resumed partial was just read back under a stage of its own: the page is shown the download's
          // count again at once, not only with the next bytes, which a stalling server may hold back.
          begun = true;
          count(true);
        });
    switch (end.kind) {
      case TransferEnd::Kind::done:
        count(true);
        return {};
      case TransferEnd::Kind::broken:
        count(true);
        broken_ = true;
        return fail(*end.error);
      case TransferEnd::Kind::sink:
        sinkFailed_ = true;
        fatal = sinkFailure(*end.error, sink_.failedStep());
        return fail(*fatal);
      case TransferEnd::Kind::refused:
        if (begun) count(true);
        return fail(Error::wrap("неверный ответ на докачку", *end.error));
      case TransferEnd::Kind::status:
      case TransferEnd::Kind::unanswered:
        break;
    }
    return fail(*end.error);
  }

  // The digest of a file an earlier call finished, read back as a resumed one would be.
  Status rehashWhole() {
    TransferEnd end = checkHeld(sink_, {&digest_});
    if (!end.done()) return fail(sinkFailure(*end.error, sink_.failedStep()));
    if (auto closed = sink_.close(); !closed) return fail(Error::wrap("write", closed.error()));
    return {};
  }

  // A file that can't be opened is reported; one that can't be read back or written ends the call as well.
  Error sinkFailure(const Error& error, std::optional<FileSink::Step> step) {
    switch (step.value_or(FileSink::Step::write)) {
      case FileSink::Step::folder:
      case FileSink::Step::open:
        service_.report(kReportContext, "Не удалось создать temp-файл", &error);
        return Error::wrap("temp file", error);
      case FileSink::Step::replay:
        return Error::wrap("SHA", error);
      case FileSink::Step::write:
      case FileSink::Step::place:
        break;
    }
    return Error::wrap("write", error);
  }

  EventSink* const shell_;
  const UpdateService& service_;
  const std::string url_;
  const std::int64_t total_;
  const std::string sha256_;
  FileSink sink_;
  ContentSources sources_;
  std::optional<SegmentedFetch> segmented_;
  // A 200 to a range starts the file over, so a server that ignores Range can't leave a doubled front part
  // behind; a 206 must start where the file ends.
  ContentRangeCheck range_;
  Sha256Check digest_;  // of everything in the file so far
  bool broken_ = false;  // the last attempt's body broke off
  bool sinkFailed_ = false;
};

// The signed manifest's files by the name Windows gives them: the "/"-form, case folded. Each one the archive
// holds is written under its listed name and checked against its signed digest as it is written; every
// other entry is dropped. A listed file without a digest to check is left to the per-file download.
class ListedSelection {
 public:
  explicit ListedSelection(const ClientManifest& manifest) {
    if (manifest.Files)
      for (const ClientFileInfo& file : *manifest.Files)
        if (isDigestName(file.SHA256)) byName_.emplace(foldCase(slashForm(file.Path)), &file);
  }

  EntrySelection selection() const {
    EntrySelection selection;
    selection.select = [this](std::string_view path) -> std::optional<EntryTarget> {
      auto found = byName_.find(foldCase(path));
      if (found == byName_.end()) return std::nullopt;
      return EntryTarget{slashForm(found->second->Path), found->second->SHA256};
    };
    return selection;
  }

 private:
  std::unordered_map<std::string, const ClientFileInfo*> byName_;
};

// Counts the bytes the extraction writes. In test builds VARNOK_TEST_HOLD_UNPACKING may name a file: once half
// of the bytes are written, that count goes to the page and the extraction waits while the file exists, so a
// test sees the step under way, and can take its picture, however fast the disk unpacks.
class UnpackingCount {
 public:
  UnpackingCount(StageCounter& counter, std::int64_t total) : counter_(counter), total_(total) {
#ifdef VARNOK_TEST_HOOKS
    if (const char* file = std::getenv("VARNOK_TEST_HOLD_UNPACKING"); file && *file) holdFile_ = file;
#endif
  }

  // Any thread.
  void advance(std::int64_t written) {
    if (holdFile_.empty()) return counter_.advance(written);
    // One thread at a time, so that nothing counts past the report the test looks at.
    std::lock_guard lock(mutex_);
    counter_.advance(written);
    written_ += written;
    if (held_ || written_ * 2 < total_) return;
    held_ = true;
    counter_.report();
    std::error_code ec;
    while (fs::exists(holdFile_, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

 private:
  StageCounter& counter_;
  const std::int64_t total_;
  fs::path holdFile_;
  std::mutex mutex_;
  std::int64_t written_ = 0;
  bool held_ = false;
};

// Extraction into the staging folder with the bytes written counted against what the selected entries hold.
Status extractArchive(EventSink* shell, const fs::path& archive, const fs::path& staging, EntrySelection& selection) {
  auto size = unpackedSize(archive, &selection);
  if (!size) return fail(size.error());
  StageCounter unpacking(shell, "unpacking", "bytes", *size);
  UnpackingCount count(unpacking, *size);
  unpacking.report();
  Status extracted = unzipInto(
      archive, staging, [&](std::size_t written) { count.advance(static_cast<std::int64_t>(written)); },
      &selection);
  if (extracted) unpacking.report();
  return extracted;
}

// Moves the files extracted whole and checked from the staging folder to their places in the game folder, in
// entry order, each replacing what was there; stops at the first that can't be moved.
Status moveIntoPlace(const fs::path& staging, const fs::path& gameFolder, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    auto target = clientFilePath(gameFolder, path);
    if (!target) return fail(target.error());
    if (auto made = makeDirs(target->parent_path(), fs::perms(0755)); !made) return made;
    std::error_code ec;
    fs::rename(staging / toPath(path), *target, ec);
    if (ec) return fail(systemError("rename", *target, ec));
  }
  return {};
}

// "N (a, b, c, …)": how many entries were dropped and the first few of their names.
std::string droppedSummary(const std::vector<EntrySelection::Dropped>& dropped) {
  constexpr std::size_t kNamed = 3;
  std::string names;
  for (std::size_t i = 0; i < std::min(dropped.size(), kNamed); ++i) names += (i ? ", " : "") + dropped[i].name;
  if (dropped.size() > kNamed) names += ", …";
  return fmt::format("{} ({})", dropped.size(), names);
}

// At its fullest the install holds the whole archive and everything it unpacks beside the game folder, the
// old files still in their places: the archive goes only once every file has taken its place. A staging
// folder a stopped process left goes before the unpacking.
DiskRoom archiveRoom(const fs::path& tempPath, std::int64_t size, const fs::path& staging,
                     const ClientManifest& manifest) {
  DiskRoom room;
  room.file(tempPath, size);
  room.freed(staging);
  if (manifest.Files)
    for (const ClientFileInfo& file : *manifest.Files)
      if (isDigestName(file.SHA256)) room.add(staging, DiskRoom::allocated(file.Size));
  return room;
}

// Where the archive waits while it downloads: beside the game folder, under a name made of its digest. The
// partials of other digests (an older release) and the fixed-name file are never continued and go.
fs::path archiveTempPath(const fs::path& gameFolder, const std::string& sha256) {
  fs::path fixed = besideGameFolder(gameFolder, kTempName);
  if (!isDigestName(sha256)) return fixed;
  removeStalePartials(fixed.parent_path(), kPartialPrefix, kPartialSuffix, {sha256});
  std::error_code ignored;
  fs::remove(fixed, ignored);
  return besideGameFolder(gameFolder, std::string(kPartialPrefix) + sha256 + std::string(kPartialSuffix));
}

}  // namespace

// The page passes the archive members of its client check; they must be those of the last verified manifest,
// so no address, digest or size the page makes up decides what is downloaded. What the archive holds counts
// only as far as it matches the signed list: its address and digest are not signed.
Status downloadAndExtractArchive(platform::Platform& platform, EventSink* shell, const UpdateService& service,
                                 const std::string& url, const std::string& sha256, std::int64_t size) {
  auto folder = chosenGameFolder(platform.folders);
  if (!folder) {
    service.report(kReportContext, "Не удалось получить папку игры", &folder.error());
    return fail(Error::wrap("папка игры", folder.error()));
  }
  auto manifest = lastVerifiedManifest(platform);
  if (!manifest) {
    logf("⚠️ Архив не с чем сверить: {}", manifest.error().text());
    return fail(Error::wrap("архив не с чем сверить", manifest.error()));
  }
  if (url != manifest->ArchiveURL || sha256 != manifest->ArchiveSHA256 || size != manifest->ArchiveSize) {
    Error refused("адрес, SHA-256 или размер архива не те, что в проверенном манифесте");
    logf("⚠️ Архив отклонён: {}: {} {} {}", refused.text(), url, sha256, size);
    service.report(kReportContext, "Архив не из проверенного манифеста", &refused);
    return fail(refused);
  }
  const fs::path gameFolder = toPath(*folder);
  const fs::path tempPath = archiveTempPath(gameFolder, sha256);
  logf("📦 Скачивание архива: {} ({:.2f} ГБ)", url, static_cast<double>(size) / (1 << 30));
  logf("   temp: {}", toText(tempPath));
  if (auto usable = checkRequestURL(url); !usable) return fail(Error::wrap("адрес архива", usable.error()));
  const fs::path staging = besideGameFolder(gameFolder, kStagingName);
  if (auto fits = ensureRoom(archiveRoom(tempPath, size, staging, *manifest), service.report); !fits) return fits;
  // A disk that filled while the archive came or unpacked: the same count, with what is on disk by then.
  auto roomLeft = [&](const Error& failure) -> Status {
    if (auto fits = ensureRoom(archiveRoom(tempPath, size, staging, *manifest), service.report, &failure); !fits)
      return fits;
    return fail(failure);
  };

  ArchiveDownload download(shell, service, url, tempPath, size, sha256);
  if (auto downloaded = download.run(); !downloaded)
    return download.sinkFailed() ? roomLeft(downloaded.error()) : downloaded;

  if (const std::int64_t received = download.received(); size >= 1 && received != size) {
    download.remove();
    return fail(fmt::format("скачано {} из {} байт", received, size));
  }
  const std::string digest = download.digest();
  if (!sha256.empty() && digest != sha256) {
    std::string mismatch = fmt::format("got={} want={}", digest.substr(0, 12), sha256.substr(0, 12));
    Error cause(mismatch);
    service.report(kReportContext, "SHA256 архива не совпал", &cause);
    download.remove();
    return fail("SHA256 не совпал: " + mismatch);
  }
  logf("✅ SHA OK ({})", digest.substr(0, 12));
  logf("📂 Распаковка в {}...", *folder);

  // Unpacked beside the game folder, on its volume: each file checked takes its place by a rename, and one
  // that fails its check never stands in the game folder. A staging folder a stopped process left goes first.
  removeTree(staging);
  const ListedSelection listed(*manifest);
  EntrySelection selection = listed.selection();
  Status extracted = extractArchive(shell, tempPath, staging, selection);
  if (extracted) extracted = moveIntoPlace(staging, gameFolder, selection.written);
  removeTree(staging);
  for (const EntrySelection::Dropped& entry : selection.dropped)
    if (!entry.problem.empty()) logf("⚠️ Запись архива отклонена: {}: {}", entry.name, entry.problem);
  if (!selection.dropped.empty())
    logf("⚠️ Записи архива, которых нет в подписанном списке, не распакованы: {}", droppedSummary(selection.dropped));
  for (const std::string& path : selection.mismatched)
    logf("⚠️ Файл из архива не совпал с манифестом и удалён: {}", toText(gameFolder / toPath(path)));
  if (!extracted) return roomLeft(Error::wrap("распаковка", extracted.error()));
  download.remove();

  // The finalisation (and its installers) runs only when every listed file the archive held is in place;
  // otherwise it is left to the per-file download that fetches what is missing.
  std::vector<std::string> refusals;
  if (!selection.mismatched.empty())
    refusals.push_back(fmt::format("файлов архива, не совпавших с подписанным списком: {}; они удалены и будут "
                                   "скачаны по одному, финализация и установщики компонентов не запускались",
                                   selection.mismatched.size()));
  else if (auto finalized = finalizeInstallation(platform, shell, *folder); !finalized)
    logf("⚠️ Финализация: {}", finalized.error().text());
  if (!selection.dropped.empty())
    refusals.push_back("записей архива, которых нет в подписанном списке: " + droppedSummary(selection.dropped) +
                       "; они не распакованы");
  if (!refusals.empty()) {
    Error refused(fmt::format("{}", fmt::join(refusals, "; ")));
    logf("⚠️ {}", refused.text());
    service.report(kReportContext, "Архив не совпал с манифестом", &refused);
    return fail(refused);
  }
  logf("✅ Архив распакован");
  return {};
}

// The game folder is compared with the manifest the archive was checked against, the last verified one,
// never with an unsigned answer of the service.
Status cleanupAfterArchive(platform::Platform& platform, EventSink* shell, const UpdateService& service) {
  auto folder = chosenGameFolder(platform.folders);
  if (!folder) return fail(folder.error());
  auto manifest = lastVerifiedManifest(platform);
  if (!manifest) return fail(Error::wrap("очистка после архива не выполнена", manifest.error()));
  if (!manifest->Files || manifest->Files->empty())
    return fail("очистка после архива не выполнена: в проверенном манифесте нет файлов");
  return cleanupFiles(shell, service, *folder, *manifest->Files);
}

}  // namespace varnok

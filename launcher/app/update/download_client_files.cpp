#include "update/client_update.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text_path.h"
#include "common/files.h"
#include "delta/large_file_fetch.h"
#include "environment/components.h"
#include "hosts/content_sources.h"
#include "log/log.h"
#include "platform/platform.h"
#include "service/endpoints.h"
#include "settings/settings.h"
#include "transfer/disk_room.h"
#include "transfer/download_pause.h"
#include "transfer/file_sink.h"
#include "transfer/partial_file.h"
#include "transfer/progress.h"
#include "transfer/transfer.h"
#include "transfer/validators.h"
#include "update/client_paths.h"
#include "update/files_room.h"
#include "update/verified_manifest.h"

namespace varnok {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Requests of the run that may be on their way at once over HTTP/2, for each transfer the player's count
// allows over HTTP/1.1. Small files are bound by round trips, not by bytes, and a host that multiplexes
// answers many of them on one connection: with the player's 6, 96 requests are out at once, and 2,000 small
// files at a 100 ms round trip take about 21 round trips instead of 334. 96 stays below the streams one
// connection carries at once (libcurl's 100, nginx's 128), so none waits for a stream of its own.
constexpr int kStreamsPerConnection = 16;

// One call of DownloadClientFiles: what every file's transfer adds to and reports against. Up to allowed()
// files are fetched at once, each on a thread of its own; the byte count and its events are the meter's,
// which keeps them under one lock, so that the page receives them in order.
class Run {
 public:
  Run(EventSink* shell, const UpdateService& service, fs::path gameFolder, int threads, std::int64_t total)
      : shell(shell),
        service(service),
        gameFolder(std::move(gameFolder)),
        progress(shell, total, ProgressMeter::Shown::highest),
        sources(service),
        allowed_(threads) {}

  EventSink* const shell;
  const UpdateService& service;
  const fs::path gameFolder;
  // The sum of the listed sizes; a failed attempt's bytes leave the count, and the retry counts its own
  // afresh, while the page keeps what it was shown until the count passes it again.
  ProgressMeter progress;
  // Where the run's files come from: a host dropped for one file is dropped for the rest of the run.
  ContentSources sources;

  // How many transfers may run at once: the player's count, or kStreamsPerConnection times that while the
  // answers come from a host over HTTP/2. A failed or stalled transfer halves the player's count for the
  // rest of the run (6, 3, 1): a line or a server that drops transfers does better with fewer.
  int allowed() const { return multiplexed_.load() ? allowed_.load() * kStreamsPerConnection : allowed_.load(); }
  // The most allowed() can be in this run.
  int widest() const { return allowed_.load() * kStreamsPerConnection; }

  // An answer's head came: whether from a host over HTTP/2. The run widens once one did, as long as the
  // room left holds that many files on their way at once, and narrows again when an answer comes over
  // HTTP/1.1 (from the service, or a host without HTTP/2). `widthChanged` hears of either.
  void answered(bool multiplexed) {
    if (multiplexed == multiplexed_.load()) return;
    {
      std::lock_guard lock(roomMutex_);
      if (multiplexed) {
        if (wideRefused_) return;
        const int wide = widest();
        if (auto fits = filesRoom(gameFolder, restLocked(), wide).check(); !fits) {
          wideRefused_ = true;
          logf("Одновременных загрузок остаётся {}: {}", allowed_.load(), fits.error().text());
          return;
        }
        lanes_ = std::max(lanes_, wide);
      }
      if (multiplexed == multiplexed_.exchange(multiplexed)) return;
      logf("Одновременных загрузок теперь {}: {}", allowed(),
           multiplexed ? "сервер контента отвечает по HTTP/2" : "ответ по HTTP/1.1");
    }
    if (widthChanged) widthChanged();
  }
  std::function<void()> widthChanged;

  // Large files are bound by bytes, not round trips, and each fetches in segments of its own: however wide
  // the run goes for small files over HTTP/2, no more of them run at once than the player's count.
  void largeFileStarts() {
    std::unique_lock lock(largeMutex_);
    largeFree_.wait(lock, [this] { return largeRunning_ < allowed_.load(); });
    ++largeRunning_;
  }
  void largeFileEnds() {
    {
      std::lock_guard lock(largeMutex_);
      --largeRunning_;
    }
    largeFree_.notify_one();
  }

  // The files of the run, fetched `lanes` at a time, and which of them are in place: after a failed attempt
  // the room the rest needs is counted again, and a disk that filled meanwhile ends the run.
  void plan(const std::vector<const ClientFileInfo*>& files, int lanes) {
    files_ = files;
    done_.assign(files.size(), false);
    lanes_ = lanes;
  }
  void fileDone(std::size_t index) {
    std::lock_guard lock(roomMutex_);
    done_[index] = true;
  }
  // True once the files not yet in place no longer fit: the run ends with noRoom().
  bool outOfRoom() {
    std::lock_guard lock(roomMutex_);
    if (noRoom_) return true;
    if (auto fits = filesRoom(gameFolder, restLocked(), lanes_).check(); !fits) noRoom_ = fits.error();
    return noRoom_.has_value();
  }
  std::optional<Error> noRoom() {
    std::lock_guard lock(roomMutex_);
    return noRoom_;
  }
  void slowDown(std::string_view why) {
    int now = allowed_.load();
    while (now > 1 && !allowed_.compare_exchange_weak(now, std::max(1, now / 2))) {
    }
    if (now > 1) logf("Одновременных загрузок теперь {}: {}", std::max(1, now / 2), why);
  }

 private:
  std::vector<const ClientFileInfo*> restLocked() const {
    std::vector<const ClientFileInfo*> rest;
    for (std::size_t i = 0; i < files_.size(); ++i)
      if (!done_[i]) rest.push_back(files_[i]);
    return rest;
  }

  std::atomic<int> allowed_;
  std::mutex largeMutex_;
  std::condition_variable largeFree_;
  int largeRunning_ = 0;
  std::atomic<bool> multiplexed_{false};
  std::mutex roomMutex_;
  std::vector<const ClientFileInfo*> files_;
  std::vector<bool> done_;
  int lanes_ = 1;  // the most files on their way at once so far, for the room they need
  bool wideRefused_ = false;
  std::optional<Error> noRoom_;
};

// Tells the run which HTTP version each answer came over, and whether from a host.
class AnswerVersion final : public Validator {
 public:
  explicit AnswerVersion(Run& run) : run_(run) {}
  void asking(bool host) { host_ = host; }
  Status head(const HttpResponse& head, const std::optional<ByteRange>&) override {
    run_.answered(host_ && head.httpVersion == 2);
    return {};
  }

 private:
  Run& run_;
  bool host_ = false;
};

// One of the run's transfer threads, as its attempts report to the run: the instant of its last byte lets
// the run see a transfer that has stalled.
class Lane {
 public:
  explicit Lane(Run& run) : run(run) {}
  Run& run;
  StallWatch stall;

  void attemptStarts() { stall.attemptStarts(); }
  void attemptStops() { stall.attemptStops(); }
  // Bytes of a running attempt arrived: counted at once, shown at the meter's interval, or at once when
  // `attemptEnded` (every attempt that read its body ends with one).
  void received(std::int64_t bytes, bool attemptEnded) {
    stall.byteCame();
    run.progress.add(bytes, attemptEnded);
  }
};

// The path as the file endpoint's query value: every byte but letters, digits and - _ . ~ $ : @ is
// percent-encoded, "&", "+" and "=" too, so that no service reads the path cut short or with spaces.
std::string filesQueryValue(std::string_view path) {
  std::string encoded = percentEncode(path);
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    std::string_view triplet = std::string_view(encoded).substr(i, 3);
    if (triplet == "%24" || triplet == "%3A" || triplet == "%40") {
      out += triplet == "%24" ? '$' : triplet == "%3A" ? ':' : '@';
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

// One attempt at one file: from the call's content hosts, the best first and on from the next at the byte
// where one failed, the service last; written into a partial beside the target while hashing what arrives,
// checked, and only then put into place. Returns the bytes received; bytes a host sent wrong, and a failed
// attempt's, are taken back from the run's count, the failed attempt's partial goes, and whatever was in the
// target before stays there.
Result<std::int64_t> downloadOnce(Lane& lane, const ClientFileInfo& file, const fs::path& target,
                                  const std::string& url) {
  FileSink sink(partialBeside(target), nullptr);  // every attempt starts its file anew
  Sha256Check digest(file.SHA256);
  AnswerVersion version(lane.run);
  struct Counted {
    Lane& lane;
    FileSink& sink;
    std::int64_t bytes = 0;
    bool kept = false;
    void takeBack() {
      lane.run.progress.takeBack(bytes);
      bytes = 0;
      sink.remove();
    }
    ~Counted() {
      if (!kept) takeBack();
      lane.attemptStops();
    }
  } received{lane, sink};

  HostedEnd hosted = lane.run.sources.fetch(
      {.path = "files/" + file.SHA256, .serviceURL = url}, sink, {&digest, &version},
      [&](std::int64_t bytes) {
        received.bytes += bytes;
        lane.received(bytes, /*attemptEnded=*/false);
      },
      [&]() -> Status {
        received.takeBack();
        return {};
      },
      // A host's silence is the sources' to judge (they drop it and go on from another); only the service's
      // counts as the run's transfers stalling.
      [&](const std::string&, bool fromHost) {
        version.asking(fromHost);
        if (fromHost)
          lane.attemptStops();
        else
          lane.attemptStarts();
      });
  TransferEnd& end = hosted.end;
  // Every attempt that read its body ends with an event, a broken one after what it got.
  const bool bodyRead = end.kind == TransferEnd::Kind::done || end.kind == TransferEnd::Kind::broken ||
                        end.kind == TransferEnd::Kind::refused ||
                        (end.kind == TransferEnd::Kind::sink && sink.failedStep() == FileSink::Step::write);
  if (bodyRead) lane.received(0, /*attemptEnded=*/true);
  auto sinkFailure = [&]() -> Error {
    switch (sink.failedStep().value_or(FileSink::Step::write)) {
      case FileSink::Step::folder:
        logf("Ошибка создания папки для {}: {}", file.Path, end.error->text());
        return Error(fmt::format("не удалось создать папку для {}", file.Path));
      case FileSink::Step::open:
      case FileSink::Step::place:
        logf("Ошибка создания файла {}: {}", file.Path, end.error->text());
        return Error(fmt::format("не удалось создать файл {}", file.Path));
      case FileSink::Step::replay:
      case FileSink::Step::write:
        break;
    }
    logf("Ошибка записи файла {}: {}", file.Path, end.error->text());
    return Error(fmt::format("не удалось записать файл {}", file.Path));
  };
  switch (end.kind) {
    case TransferEnd::Kind::done:
      break;
    case TransferEnd::Kind::status:
      logf("Сервер вернул {} для {}", end.status, file.Path);
      return fail(fmt::format("сервер вернул ошибку {} для {}", end.status, file.Path));
    case TransferEnd::Kind::unanswered:
      logf("Ошибка скачивания {}: {}", file.Path, end.error->text());
      return fail(fmt::format("не удалось скачать файл {}", file.Path));
    case TransferEnd::Kind::broken:
      return fail(fmt::format("ошибка скачивания {}", file.Path));
    case TransferEnd::Kind::refused:
      return fail(fmt::format("файл {} скачан с ошибкой (не совпадает хеш)", file.Path));
    case TransferEnd::Kind::sink:
      return fail(sinkFailure());
  }
  if (auto placed = sink.place(target); !placed) {
    end.error = placed.error();
    return fail(sinkFailure());
  }
  received.kept = true;
  logf("{}: скачан с {}", file.Path, hosted.fromHost ? hosted.source : lane.run.service.baseURL);
  return received.bytes;
}

// A large file goes through the delta and resume route. The run's total counts what the file must really
// fetch (`counted`: its listed size until its plan is known), so a small patch of a big file reads as small.
Result<std::int64_t> downloadLargeFile(Lane& lane, const ClientFileInfo& file, const fs::path& target,
                                       const std::string& url, std::int64_t& counted) {
  Run& run = lane.run;
  std::int64_t reported = 0;  // this attempt's bytes handed to the run
  lane.attemptStarts();
  LargeFileFetch job{run.sources,
                     run.service.baseURL,
                     url,
                     file.Path,
                     file.SHA256,
                     file.Size,
                     target,
                     partialFolderFor(run.gameFolder),
                     run.shell,
                     [&](std::int64_t mustFetch) {
                       run.progress.replan(mustFetch - counted);
                       counted = mustFetch;
                     },
                     [&](std::int64_t received) {
                       lane.received(received - reported, /*attemptEnded=*/false);
                       reported = received;
                     }};
  auto fetched = fetchLargeFile(job);
  lane.received(0, /*attemptEnded=*/true);
  if (!fetched) run.progress.takeBack(reported);  // as with any failed attempt, its bytes leave the count
  lane.attemptStops();
  return fetched;
}

// One file, up to kAttempts attempts, 500 ms after the first failure and 1,000 ms after the second.
Result<std::int64_t> downloadSingleFile(Lane& lane, const ClientFileInfo& file) {
  Run& run = lane.run;
  auto target = clientFilePath(run.gameFolder, file.Path);
  if (!target) return fail(target.error());
  const std::string url = run.service.baseURL + endpoints::kClientFiles + "?path=" + filesQueryValue(file.Path);
  const bool large = isLargeDownload(file);
  struct LargeSlot {
    Run* run;
    explicit LargeSlot(Run* taken) : run(taken) {
      if (run) run->largeFileStarts();
    }
    ~LargeSlot() {
      if (run) run->largeFileEnds();
    }
  } slot(large ? &run : nullptr);
  std::int64_t counted = file.Size;
  std::int64_t received = 0;
  Status fetched = withAttempts(
      [&](int) -> Status {
        auto got = large ? downloadLargeFile(lane, file, *target, url, counted) : downloadOnce(lane, file, *target, url);
        if (!got) return fail(got.error());
        received = *got;
        return {};
      },
      [&](int attempt, const Error& error) {
        logf("⚠️ {}: {} — {}", file.Path, attemptText(attempt), error.text());
        if (run.outOfRoom()) return RetryDecision{.again = false};  // another attempt would only meet the full disk
        run.slowDown("попытка скачать " + file.Path + " не удалась");
        return RetryDecision{.again = true, .pause = std::chrono::milliseconds(500 * attempt)};
      });
  if (!fetched && DownloadPause::process().stopped()) return fail(fetched.error());  // no attempt failed
  if (!fetched) return fail(Error::wrap(fmt::format("файл {} не скачан {}", file.Path, afterAttemptsText()), fetched.error()));
  return received;
}

// A file that failed for good, by its place in the list.
struct FileFailure {
  std::size_t index;
  Error error;
};

// Fetches the files with up to run.allowed() transfers at once, started in list order, each lane on a
// thread of its own: a lane beyond the allowed count takes no new file, so lowering the count retires the
// highest lanes, and raising it starts lanes in the places it opened. Once a file has failed for good no new
// one starts; the running ones end as they would have (their retries included). Since the files are started
// in order, every file before the first one in the list that failed was fetched, so that failure is the one
// fetching them one after another would have met.
std::optional<FileFailure> fetchFiles(Run& run, const std::vector<const ClientFileInfo*>& files) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;
  std::optional<FileFailure> failure;
  bool widthChanged = false;

  const std::size_t places = std::min(files.size(), static_cast<std::size_t>(run.widest()));
  std::vector<std::unique_ptr<Lane>> lanes;
  for (std::size_t i = 0; i < places; ++i) lanes.push_back(std::make_unique<Lane>(run));
  std::vector<std::thread> workers(places);
  std::vector<bool> busy(places, false);
  auto work = [&](std::size_t laneIndex) {
    Lane& lane = *lanes[laneIndex];
    for (;;) {
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        if (failure || next == files.size() || laneIndex >= static_cast<std::size_t>(run.allowed())) {
          busy[laneIndex] = false;
          changed.notify_all();
          return;
        }
        index = next++;
      }
      auto fetched = downloadSingleFile(lane, *files[index]);
      if (fetched) {
        run.fileDone(index);
      } else {
        std::lock_guard lock(mutex);
        if (!failure || index < failure->index) failure = FileFailure{index, fetched.error()};
      }
    }
  };
  // Under the lock: a lane in every place the count allows that has none running, while files are left.
  auto startLanes = [&] {
    const std::size_t allowed = std::min(places, static_cast<std::size_t>(run.allowed()));
    for (std::size_t i = 0; i < allowed && !failure && next < files.size(); ++i) {
      if (busy[i]) continue;
      if (workers[i].joinable()) workers[i].join();  // a retired lane: past its last use of the lock already
      busy[i] = true;
      workers[i] = std::thread(work, i);
    }
  };
  run.widthChanged = [&] {
    std::lock_guard lock(mutex);
    widthChanged = true;
    changed.notify_all();
  };
  {
    std::unique_lock lock(mutex);
    startLanes();
    while (std::find(busy.begin(), busy.end(), true) != busy.end()) {
      changed.wait_for(lock, std::chrono::seconds(1));
      if (std::exchange(widthChanged, false)) startLanes();
      for (auto& lane : lanes)
        if (lane->stall.newlyStalled(Clock::now())) run.slowDown("передача встала");
    }
  }
  for (std::thread& worker : workers)
    if (worker.joinable()) worker.join();
  run.widthChanged = {};
  return failure;
}

// The files a run fetches: the records of the last verified manifest that the caller's records name. The
// caller's records only say which files; each must be listed with the same path, digest and size, or the
// run fetches nothing, since a digest or a size that is not the signed one would let whoever sent the list
// decide what lands in the game folder. A record without a digest to check (empty, "placeholder" or not
// 64 lower-case hex digits) is refused too: its bytes could never be checked.
Result<std::vector<ClientFileInfo>> verifiedFiles(platform::Platform& platform,
                                                  const std::vector<const ClientFileInfo*>& asked) {
  std::vector<ClientFileInfo> verified;
  if (asked.empty()) return verified;
  auto manifest = lastVerifiedManifest(platform);
  if (!manifest) return fail(manifest.error());
  std::unordered_multimap<std::string_view, const ClientFileInfo*> listed;
  if (manifest->Files)
    for (const ClientFileInfo& file : *manifest->Files) listed.emplace(file.Path, &file);
  for (const ClientFileInfo* file : asked) {
    if (!isDigestName(file->SHA256))
      return fail(fmt::format("у файла {} нет хеша для проверки (\"{}\")", file->Path, file->SHA256));
    auto [first, last] = listed.equal_range(file->Path);
    if (first == last) return fail(fmt::format("файла {} нет в проверенном манифесте", file->Path));
    auto same = std::find_if(first, last, [&](const auto& entry) {
      return entry.second->SHA256 == file->SHA256 && entry.second->Size == file->Size;
    });
    if (same == last) {
      bool digestDiffers =
          std::none_of(first, last, [&](const auto& entry) { return entry.second->SHA256 == file->SHA256; });
      return fail(fmt::format("{} файла {} не совпадает с проверенным манифестом", digestDiffers ? "хеш" : "размер",
                              file->Path));
    }
    verified.push_back(*same->second);
  }
  return verified;
}

}  // namespace

Status downloadClientFiles(platform::Platform& platform, EventSink* shell, const UpdateService& service,
                           const std::vector<ClientFileInfo>& files) {
  auto gameFolder = chosenGameFolder(platform.folders);
  if (!gameFolder) return fail("не удалось получить путь к игре");

  std::vector<const ClientFileInfo*> asked;
  for (const ClientFileInfo& file : files) {
    if (isRuntimeMTAFile(file.Path)) {
      logf("skip runtime MTA file: {}", file.Path);
      continue;
    }
    asked.push_back(&file);
  }
  auto verified = verifiedFiles(platform, asked);
  if (!verified) {
    Error refused = Error::wrap("скачивание отклонено", verified.error());
    logf("⚠️ {}", refused.text());
    service.report("download_files", "Скачивание отклонено: список файлов не совпал с проверенным манифестом",
                   &refused);
    return fail(std::move(refused));
  }

  std::vector<const ClientFileInfo*> toFetch;
  for (const ClientFileInfo& file : *verified) toFetch.push_back(&file);

  const int threads = chosenDownloadThreads(platform.folders);
  std::int64_t total = 0;
  for (const ClientFileInfo* file : toFetch) total += file->Size;
  Run run(shell, service, toPath(*gameFolder), threads, total);
  run.progress.start();  // once the list and the total are made
  removeStaleFilePartials(run.gameFolder, toFetch);

  const int lanes = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), toFetch.size()));
  if (auto fits = ensureRoom(filesRoom(run.gameFolder, toFetch, lanes), service.report); !fits) return fits;
  run.plan(toFetch, lanes);
  std::optional<FileFailure> failure;
  {
    DownloadPause::Active downloading(DownloadPause::process());  // the player may pause the transfers
    failure = fetchFiles(run, toFetch);
  }
  if (failure && DownloadPause::process().stopped()) return fail(failure->error);  // not the service's fault
  if (failure) {
    if (auto noRoom = run.noRoom()) return refuseForRoom(*noRoom, service.report, &failure->error);
    const ClientFileInfo& file = *toFetch[failure->index];
    service.report("download_files", fmt::format("Не удалось скачать файл: {}", file.Path), &failure->error);
    return fail(failure->error);
  }

  if (auto finalized = finalizeInstallation(platform, shell, *gameFolder); !finalized) {
    logf("Ошибка финализации установки: {}", finalized.error().text());
    return fail(Error::wrap("игра скачана, но не удалось завершить установку", finalized.error()));
  }
  return {};
}

}  // namespace varnok

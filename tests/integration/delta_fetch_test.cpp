// A changed large file rebuilt from the old one and ranges of the new one, its fallbacks to the whole file,
// and large downloads (a file, the archive) that go on after the process was killed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "common/crypto.h"
#include "delta/block_sums.h"
#include "delta/chunk_index.h"
#include "integration/content_host_farm.h"
#include "integration/devservice_fixture.h"
#include "integration/static_server.h"
#include "service/http_client.h"
#include "service/update_service.h"
#include "settings/settings.h"
#include "support/child_process.h"
#include "support/recording_shell.h"
#include "transfer/download_pause.h"
#include "transfer/transfer.h"
#include "update/client_update.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::writeFile;

constexpr std::int64_t kMiB = 1024 * 1024;
const std::string kImg = "models/gta3.img";

std::string randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

struct LargeDownloads : ::testing::Test {
  testing::DevService service{{.publishSampleClient = false, .extraArgs = {}}};
  testing::FakePlatform fake;
  testing::RecordingShell shell;
  App app{fake.platform};
  HttpClient client{{.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()}};
  UpdateService updates{service.httpsBase(), client, service.publicKeyHex(),
                        [](const std::string&, const std::string&, const Error*) {}};
  testing::TempDir releases;
  fs::path game = fake.dir / "Игры" / "Клиент с пробелами";
  fs::path partials = fake.dir / "Игры" / "varnok-downloads";

  void SetUp() override {
    ASSERT_TRUE(service.ok()) << service.error();
    useServiceForTesting(service.httpsBase(),
                         {.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
    useSignerForTesting(service.publicKeyHex());  // the archive's files are compared with the kept manifest
    fs::create_directories(game);
    writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));
    app.startup(&shell);
  }

  std::string log() { return readFile(launcherDataFolder(fake.folders) / "launcher.log"); }
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }

  // Publishes one large file (and a small one beside it) and checks the release, as the page does before it
  // downloads: the download takes only what the verified manifest lists. Returns the large file's entry.
  ClientFileInfo publish(const std::string& content) {
    static int count = 0;
    fs::path dir = releases / ("client" + std::to_string(++count));
    writeFile(dir / kImg, content);
    writeFile(dir / "MTA" / "core.dll", "core");
    EXPECT_EQ(service.publish(dir), "");
    auto checked = checkClientUpdate(fake.platform, &shell, updates);
    EXPECT_TRUE(checked) << checked.error().text();
    return {kImg, sha256Hex(content), static_cast<std::int64_t>(content.size())};
  }
  fs::path indexOf(const ClientFileInfo& file) { return service.dataDir() / "release" / "chunks" / file.SHA256; }
  fs::path blockSumsOf(const ClientFileInfo& file) { return service.dataDir() / "release" / "blocks" / file.SHA256; }

  // The Range header of each request of the file endpoint, in order ("" when there was none).
  std::vector<std::string> fileRanges() {
    std::vector<std::string> out;
    for (const json& r : service.requests())
      if (r.value("endpoint", "") == "files") out.push_back(r.at("headers").value("Range", ""));
    return out;
  }
  std::int64_t lastLoaded() {
    auto events = shell.progress();
    return events.empty() ? -1 : events.back().at("loaded").get<std::int64_t>();
  }

  // Runs `work` in a child process and kills it (SIGKILL) once `record` says at least `flushed` bytes are
  // on disk: a crash or a power cut in the middle of a download. Returns the length the record holds.
  std::int64_t killMidway(const std::function<void()>& work, const fs::path& record, std::int64_t flushed) {
    pid_t child = testing::forkEndingWithTest();
    if (child == 0) {
      work();
      ::_exit(0);
    }
    std::int64_t seen = 0;
    for (int i = 0; i < 600 && seen < flushed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      json text = json::parse(fs::exists(record) ? readFile(record) : "", nullptr, false);
      if (text.is_object()) seen = text.value("flushed", std::int64_t{0});
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";
    EXPECT_GE(seen, flushed);
    return seen;
  }
};

// The old file is there and differs: the new one is built from its chunks and ranges of the new file; every
// way the delta can go wrong ends with the whole file downloaded, and the right file either way.
TEST_F(LargeDownloads, DeltaAndEachFallbackEndWithTheRightFile) {
  const std::string old = randomBytes(12 * kMiB, 1);
  std::string changed = old;
  changed.replace(3 * kMiB, 100 * 1024, randomBytes(100 * 1024, 2));  // edited in place
  changed.insert(8 * kMiB, randomBytes(300 * 1024, 3));              // and inserted
  std::string sameSize = old;
  sameSize.replace(5 * kMiB, 4096, randomBytes(4096, 4));

  struct Case {
    std::string name;
    std::string content;
    std::function<void(const ClientFileInfo&)> spoil;
    std::string logLine;  // what the log says about the route taken
    bool wholeFile;
  };
  const Case cases[] = {
      {"delta", changed, [](const ClientFileInfo&) {}, "байт взято из старого файла", false},
      {"no index", changed, [&](const ClientFileInfo& f) { fs::remove(indexOf(f)); },
       "без дельты (индекс блоков: сервер вернул 404)", true},
      {"200 to a range", changed,
       [&](const ClientFileInfo&) { service.addFault({{"endpoint", "files"}, {"kind", "ignore_range"}, {"count", 1}}); },
       "дельта не удалась (сервер не поддерживает Range)", true},
      {"a chunk fails its check", changed,
       [&](const ClientFileInfo&) { service.addFault({{"endpoint", "files"}, {"kind", "corrupt_range"}, {"count", 1}}); },
       "не совпал с индексом), файл скачивается целиком", true},
      // An index that names the new file but lists the old one's chunks: every chunk is found, none fetched,
      // and only the final digest tells.
      {"the final digest fails", sameSize,
       [&](const ClientFileInfo& f) {
         fs::path oldFile = releases / "old.img";
         writeFile(oldFile, old);
         auto index = indexFile(oldFile);
         ASSERT_TRUE(index);
         index->fileSha256 = f.SHA256;
         writeFile(indexOf(f), encodeChunkIndex(*index));
       },
       "дельта не удалась (итоговый хеш не совпал с манифестом)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(old);
    writeFile(game / kImg, old);
    ClientFileInfo file = publish(c.content);
    c.spoil(file);
    service.clearRequests();
    std::size_t eventsBefore = shell.progress().size();

    auto result = downloadClientFiles(fake.platform, &shell, updates, {file});
    service.clearFaults();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(readFile(game / kImg) == c.content);
    EXPECT_TRUE(logged(c.logLine)) << log();
    EXPECT_TRUE(fs::is_empty(partials)) << "a partial is left";

    std::vector<std::string> ranges = fileRanges();
    ASSERT_FALSE(ranges.empty());
    auto events = shell.progress();
    ASSERT_GT(events.size(), eventsBefore);
    const json& last = events.back();
    if (c.wholeFile) {
      EXPECT_EQ(ranges.back(), "");
      EXPECT_GE(last.at("loaded").get<std::int64_t>(), file.Size);
    } else {
      // Only the changed chunks cross the network, and the page counts only those.
      EXPECT_TRUE(ranges.back().starts_with("bytes=")) << ranges.back();
      std::int64_t loaded = last.at("loaded"), total = last.at("total");
      EXPECT_LT(loaded, 2 * kMiB);
      // The total is the index and the missing chunks; only the multipart framing comes on top.
      EXPECT_LE(total, loaded);
      EXPECT_LT(loaded - total, 4096);
      auto comparing = shell.stages("comparing");
      ASSERT_FALSE(comparing.empty());
      EXPECT_EQ(comparing.back().at("done"), static_cast<std::int64_t>(old.size()));
    }
  }
}

// A changed chunk is fetched only in its changed blocks: the rest of it is found in the old file through the
// block sums. Without the sums the whole changed chunks come; sums that find the wrong old bytes make a chunk
// fail its check, and the file comes whole. The right file every time.
TEST_F(LargeDownloads, ChangedChunksFetchOnlyTheirChangedBlocks) {
  const std::string old = randomBytes(12 * kMiB, 21);
  std::string changed = old;
  const std::int64_t edit = 100 * 1024;
  changed.replace(3 * kMiB + 5, edit, randomBytes(edit, 22));

  struct Case {
    std::string name;
    std::function<void(const ClientFileInfo&)> spoil;
    std::string logLine;
    bool wholeFile;
  };
  const Case cases[] = {
      {"blocks found", [](const ClientFileInfo&) {}, "байт взято из старого файла", false},
      {"no block sums", [&](const ClientFileInfo& f) { fs::remove(blockSumsOf(f)); },
       "без сумм блоков (сервер вернул ошибку 404", false},
      {"200 to the sums' ranges",
       [&](const ClientFileInfo&) {
         service.addFault({{"endpoint", "block_sums"}, {"kind", "ignore_range"}, {"count", 1}});
       },
       "без сумм блоков (сервер не поддерживает Range)", false},
      // Sums of the old bytes where the new file's blocks lie: the edited blocks are "found" in the old file.
      {"wrong block sums",
       [&](const ClientFileInfo& f) {
         fs::path oldFile = releases / "old.img", newFile = releases / "new.img";
         writeFile(oldFile, old);
         writeFile(newFile, changed);
         auto index = indexFile(newFile);
         ASSERT_TRUE(index);
         auto sums = encodeBlockSums(oldFile, *index);
         ASSERT_TRUE(sums);
         writeFile(blockSumsOf(f), *sums);
       },
       "не совпал с индексом), файл скачивается целиком", true},
  };
  std::map<std::string, std::int64_t> loaded;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(old);
    writeFile(game / kImg, old);
    ClientFileInfo file = publish(changed);
    c.spoil(file);
    service.clearRequests();

    auto result = downloadClientFiles(fake.platform, &shell, updates, {file});
    service.clearFaults();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(readFile(game / kImg) == changed);
    EXPECT_TRUE(logged(c.logLine)) << log();
    EXPECT_TRUE(fs::is_empty(partials)) << "a partial is left";
    EXPECT_EQ(fileRanges().back().empty(), c.wholeFile) << fileRanges().back();
    loaded[c.name] = lastLoaded();
  }
  // The edit, the index and the sums of the changed chunks, and a block or two around the edit's ends.
  const std::int64_t indexBytes = static_cast<std::int64_t>(fs::file_size(indexOf({kImg, sha256Hex(changed), 0})));
  EXPECT_LT(loaded["blocks found"], edit + indexBytes + 16 * 1024);
  EXPECT_GT(loaded["no block sums"], loaded["blocks found"] + 16 * 1024);
}

// A file download killed after a record: the next run trusts only the recorded length (the tail past it,
// never flushed, is cut off), re-hashes it and asks for the rest. A partial of an older version is never
// continued and goes.
TEST_F(LargeDownloads, FileDownloadGoesOnAfterTheProcessWasKilled) {
  const std::string content = randomBytes(40 * kMiB, 5);
  ClientFileInfo file = publish(content);
  fs::path partial = partials / (file.SHA256 + ".part");
  fs::path record = partials / (file.SHA256 + ".part.flushed");
  service.addFault({{"endpoint", "files"}, {"kind", "stall"}, {"bytes", 36 * kMiB}, {"seconds", 30}, {"count", 1}});
  std::int64_t flushed =
      killMidway([&] { (void)downloadClientFiles(fake.platform, &shell, updates, {file}); }, record, 32 * kMiB);
  ASSERT_TRUE(fs::exists(partial));
  // What a power cut leaves past the record: bytes that never reached the disk as written.
  std::string tail = readFile(partial);
  tail.resize(static_cast<std::size_t>(flushed));
  writeFile(partial, tail + std::string(3 * kMiB, 'x'));
  // A partial of another version, with its record.
  const std::string stale(64, 'b');
  writeFile(partials / (stale + ".part"), "old bytes");
  writeFile(partials / (stale + ".part.flushed"), json{{"sha256", stale}, {"flushed", 9}}.dump());

  service.clearFaults();
  service.clearRequests();
  auto result = downloadClientFiles(fake.platform, &shell, updates, {file});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(readFile(game / kImg) == content);
  EXPECT_EQ(fileRanges(), std::vector<std::string>{fmt::format("bytes={}-", flushed)});
  EXPECT_EQ(lastLoaded(), file.Size - flushed);
  EXPECT_FALSE(fs::exists(partials / (stale + ".part")));
  EXPECT_FALSE(fs::exists(partials / (stale + ".part.flushed")));
  EXPECT_TRUE(fs::is_empty(partials));
  EXPECT_TRUE(logged(fmt::format("докачка с {} байт", flushed))) << log();
}

// Paused in the middle of a large file: the transfer ends with what came on disk, no attempt counts as failed,
// and once resumed the same call asks for the rest only.
TEST_F(LargeDownloads, PausedFileDownloadGoesOnFromItsPartialWithinTheCall) {
  const std::string content = randomBytes(40 * kMiB, 6);
  ClientFileInfo file = publish(content);
  fs::path partial = partials / (file.SHA256 + ".part");
  const std::int64_t half = 20 * kMiB;
  service.clearRequests();
  service.addFault({{"endpoint", "files"}, {"kind", "stall"}, {"bytes", half}, {"seconds", 600}, {"count", 1}});
  DownloadPause& pause = DownloadPause::process();
  auto download = std::async(std::launch::async, [&] { return downloadClientFiles(fake.platform, &shell, updates, {file}); });
  auto onDisk = [&] { return fs::exists(partial) ? static_cast<std::int64_t>(fs::file_size(partial)) : 0; };
  while (onDisk() + 2 * 64 * 1024 < half)
    ASSERT_NE(download.wait_for(std::chrono::milliseconds(10)), std::future_status::ready);
  ASSERT_TRUE(pause.pause());
  while (!logged("⏸️ Передача прервана: "))  // the transfer ended, what came settled on disk
    ASSERT_NE(download.wait_for(std::chrono::milliseconds(10)), std::future_status::ready);
  const std::int64_t held = onDisk();  // the half, or a little less where the pause came first
  EXPECT_GE(held + 2 * 64 * 1024, half);
  EXPECT_LE(held, half);
  ASSERT_TRUE(pause.resume());
  auto result = download.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(readFile(game / kImg) == content);
  EXPECT_EQ(fileRanges(), (std::vector<std::string>{"", fmt::format("bytes={}-", held)}));
  EXPECT_FALSE(logged("попытка")) << log();
}

// A recorded partial is continued only by a 206 that starts at its end: one that starts elsewhere is not
// appended, and the next attempt asks again from the same byte.
TEST_F(LargeDownloads, RangeAnswerStartingElsewhereThanThePartialsEndIsNotAppended) {
  const std::string content = randomBytes(12 * kMiB, 9);
  ClientFileInfo file = publish(content);
  const std::int64_t kept = 9 * kMiB;
  writeFile(partials / (file.SHA256 + ".part"), content.substr(0, kept));
  writeFile(partials / (file.SHA256 + ".part.flushed"), json{{"sha256", file.SHA256}, {"flushed", kept}}.dump());
  service.addFault({{"endpoint", "files"}, {"kind", "shift_range"}, {"bytes", kMiB}, {"count", 1}});
  service.clearRequests();

  auto result = downloadClientFiles(fake.platform, &shell, updates, {file});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(readFile(game / kImg) == content);
  // Appended, the shifted answer would have spoiled the partial, and the file would have come again whole.
  const std::string asked = fmt::format("bytes={}-", kept);
  EXPECT_EQ(fileRanges(), (std::vector<std::string>{asked, asked}));
  EXPECT_TRUE(logged(fmt::format("неверный ответ на докачку {}", kImg))) << log();
  EXPECT_TRUE(fs::is_empty(partials));
}

// A partial of a version the manifest no longer lists is removed and never mixed into the new one.
TEST_F(LargeDownloads, PartialOfAnOlderManifestIsRemovedNotContinued) {
  const std::string first = randomBytes(24 * kMiB, 6);
  ClientFileInfo older = publish(first);
  service.addFault({{"endpoint", "files"}, {"kind", "stall"}, {"bytes", 20 * kMiB}, {"seconds", 30}, {"count", 1}});
  killMidway([&] { (void)downloadClientFiles(fake.platform, &shell, updates, {older}); },
             partials / (older.SHA256 + ".part.flushed"), 16 * kMiB);
  service.clearFaults();

  const std::string second = randomBytes(24 * kMiB, 7);
  ClientFileInfo newer = publish(second);
  service.clearRequests();
  auto result = downloadClientFiles(fake.platform, &shell, updates, {newer});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(readFile(game / kImg) == second);
  EXPECT_EQ(fileRanges(), std::vector<std::string>{""});
  EXPECT_TRUE(fs::is_empty(partials));
}

// The archive, killed mid-download, goes on in the next call from what was recorded; an archive partial of
// another digest goes.
TEST_F(LargeDownloads, ArchiveDownloadGoesOnAfterTheProcessWasKilled) {
  publish(randomBytes(30 * kMiB, 8));
  // Extracted files are compared with the last verified manifest, so a check comes first, as on the page.
  auto check = checkClientUpdate(fake.platform, &shell, updates);
  ASSERT_TRUE(check) << check.error().text();
  HttpRequest request;
  request.url = service.httpsBase() + "/api/v1/client/manifest";
  auto response = httpClient().fetch(request);
  ASSERT_TRUE(response);
  json manifest = json::parse(response->body);
  const std::string url = manifest.at("archive_url"), sha = manifest.at("archive_sha256");
  const std::int64_t size = manifest.at("archive_size");
  fs::path partial = fake.dir / "Игры" / ("varnok-client-" + sha + ".zip.download");
  fs::path stale = fake.dir / "Игры" / ("varnok-client-" + std::string(64, 'c') + ".zip.download");
  writeFile(stale, "an older archive");

  service.addFault({{"endpoint", "archive"}, {"kind", "stall"}, {"bytes", 24 * kMiB}, {"seconds", 30}, {"count", 1}});
  fs::path record = partial;
  record += ".flushed";
  std::int64_t flushed =
      killMidway([&] { (void)app.DownloadAndExtractArchive(url, sha, size); }, record, 16 * kMiB);
  std::string kept = readFile(partial);
  kept.resize(static_cast<std::size_t>(flushed));
  writeFile(partial, kept + "never flushed");

  service.clearFaults();
  service.clearRequests();
  auto resumed = app.DownloadAndExtractArchive(url, sha, size);
  ASSERT_TRUE(resumed) << resumed.error().text();
  std::vector<std::string> ranges;
  for (const json& r : service.requests())
    if (r.value("endpoint", "") == "archive") ranges.push_back(r.at("headers").value("Range", ""));
  EXPECT_EQ(ranges, std::vector<std::string>{fmt::format("bytes={}-", flushed)});
  EXPECT_EQ(lastLoaded(), size - flushed);
  EXPECT_EQ(shell.progress().back().at("total"), size - flushed);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(readFile(game / kImg).size(), static_cast<std::size_t>(30 * kMiB));
}

// The large-file route with content hosts: one faulty host in front of an origin and an edge, or every host
// failing. The route's own call, with a client of short bounds for the hosts and the reports recorded.
struct LargeFromHosts : LargeDownloads {
  HttpClient hostClient{{.pinnedKeyHashes = {},
                         .extraRootCertPem = readFile(fs::path(DEVSERVICE_DATA_DIR) / "tls" / "root.pem"),
                         .connectTimeout = std::chrono::milliseconds(2000),
                         .stallTimeout = std::chrono::seconds(20)}};
  std::vector<std::string> dropped;  // the causes of the "content_host" reports
  std::mutex droppedMutex;

  Status fetch(const std::vector<ContentHost>& hosts, const ClientFileInfo& file) {
    UpdateService call{service.httpsBase(), client, service.publicKeyHex(),
                       [this](const std::string& context, const std::string&, const Error* cause) {
                         std::lock_guard lock(droppedMutex);
                         if (context == "content_host") dropped.push_back(cause ? cause->text() : "");
                       },
                       hosts, &hostClient};
    return downloadClientFiles(fake.platform, &shell, call, {file});
  }
  // Publishes a file of 12 MiB, puts it in the game folder, and publishes it again with `length` bytes at
  // `at` changed (kept in `changed`). Returns the new file's entry.
  std::string changed;
  ClientFileInfo publishChange(std::uint32_t seed, std::int64_t at, std::int64_t length) {
    const std::string old = randomBytes(12 * kMiB, seed);
    changed = old;
    changed.replace(static_cast<std::size_t>(at), static_cast<std::size_t>(length),
                    randomBytes(static_cast<std::size_t>(length), seed + 1));
    publish(old);
    writeFile(game / kImg, old);
    return publish(changed);
  }
  // The service's requests for the file's bytes, its index and its sums.
  std::size_t serviceContentRequests() {
    std::size_t count = 0;
    for (const json& r : service.requests()) {
      const std::string endpoint = r.value("endpoint", "");
      count += endpoint == "files" || endpoint == "chunk_index" || endpoint == "block_sums";
    }
    return count;
  }
};

// Each fault on the best host: it is dropped and reported once, the delta ends from the others (the index,
// the sums and the changed ranges), nothing of it from the service, and only the changed parts cross the
// network. A file with no old one to start from comes whole, in segments, from the others too.
TEST_F(LargeFromHosts, EachFaultOnOneHostAndTheDeltaOrTheWholeFileEndsFromTheOthers) {
  using testing::HostKind;
  const std::string old = randomBytes(12 * kMiB, 41);
  changed = old;
  changed.replace(3 * kMiB, 100 * 1024, randomBytes(100 * 1024, 42));
  changed.insert(8 * kMiB, randomBytes(300 * 1024, 43));
  const struct {
    const char* name;
    std::optional<HostKind> fault;
    bool delta;
    // The varnish edge before the origin: it answers a request for several ranges with the whole entry.
    bool edgeFirst = false;
  } cases[] = {
      {"healthy, delta", std::nullopt, true},   {"refused, delta", HostKind::Refused, true},
      {"wrong bytes, delta", HostKind::WrongBytes, true}, {"stalled, delta", HostKind::Stalled, true},
      {"cut, delta", HostKind::Cut, true},      {"slow, delta", HostKind::Slow, true},
      {"healthy, whole", std::nullopt, false},  {"wrong bytes, whole", HostKind::WrongBytes, false},
      {"cut, whole", HostKind::Cut, false},     {"slow, whole", HostKind::Slow, false},
      {"an edge first, delta", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(old);
    fs::remove(game / kImg);
    if (c.delta) writeFile(game / kImg, old);
    ClientFileInfo file = publish(changed);
    std::vector<HostKind> kinds{HostKind::Origin, HostKind::Edge};
    if (c.edgeFirst) std::swap(kinds[0], kinds[1]);
    if (c.fault) kinds.insert(kinds.begin(), *c.fault);
    testing::ContentHostFarm farm(service.dataDir() / "content", kinds);
    ASSERT_TRUE(farm.ok()) << farm.error();
    dropped.clear();
    service.clearRequests();
    const std::size_t logFrom = log().size();

    Status fetched = fetch(farm.hosts(), file);
    ASSERT_TRUE(fetched) << fetched.error().text() << "\n" << log().substr(logFrom);
    EXPECT_TRUE(readFile(game / kImg) == changed);
    EXPECT_TRUE(fs::is_empty(partials)) << "a partial is left";
    const std::string logged = log().substr(logFrom);
    EXPECT_EQ(logged.find("байт взято из старого файла") != std::string::npos, c.delta) << logged;
    EXPECT_EQ(logged.find("дельта не удалась"), std::string::npos) << logged;
    if (c.fault == HostKind::WrongBytes && !c.delta) {
      // The segments of the wrong host, and only those, were compared with the service's bytes, never the
      // whole file: each byte came at most twice.
      EXPECT_GT(serviceContentRequests(), 0u);
      for (const std::string& range : fileRanges()) EXPECT_TRUE(range.starts_with("bytes=")) << range;
      EXPECT_LT(lastLoaded(), 2 * static_cast<std::int64_t>(changed.size()));
    } else {
      EXPECT_EQ(serviceContentRequests(), 0u);
    }
    if (c.fault) {
      ASSERT_EQ(dropped.size(), 1u) << json(dropped).dump();
      EXPECT_TRUE(dropped[0].starts_with(farm.host(0).url + ": ")) << dropped[0];
    } else {
      EXPECT_EQ(dropped, std::vector<std::string>{});
    }
    const std::size_t origin = c.fault ? 1 : 0;
    // The edge pulls each of the file's entries (its bytes, chunk index and block sums) at most once.
    std::int64_t entries = 0;
    for (const char* folder : {"files", "chunks", "blocks"})
      entries += static_cast<std::int64_t>(fs::file_size(service.dataDir() / "content" / folder / file.SHA256));
    EXPECT_LE(farm.originBytesTo(c.edgeFirst ? 0 : origin + 1), entries);
    // The log names the hosts the bytes came from: the best one left for the delta, both for the segments.
    EXPECT_NE(logged.find(fmt::format("   {}: ", kImg)), std::string::npos) << logged;
    EXPECT_NE(logged.find(" байт с " + farm.host(origin).url), std::string::npos) << logged;
    if (c.delta) {
      EXPECT_LT(lastLoaded(), 2 * kMiB);
    } else {
      EXPECT_NE(logged.find(" байт с " + farm.host(origin + 1).url), std::string::npos) << logged;
      EXPECT_LE(farm.bytesServed(origin), static_cast<std::int64_t>(changed.size()));
    }
  }
}

// Every host failing: the service's own addresses give the index, the sums and the ranges.
TEST_F(LargeFromHosts, EveryHostFailingLeavesTheDeltaToTheService) {
  using testing::HostKind;
  ClientFileInfo file = publishChange(51, 5 * kMiB, 200 * 1024);
  testing::ContentHostFarm farm(service.dataDir() / "content", {HostKind::Refused, HostKind::Stalled, HostKind::WrongBytes});
  ASSERT_TRUE(farm.ok()) << farm.error();
  service.clearRequests();
  const std::size_t logFrom = log().size();
  Status fetched = fetch(farm.hosts(), file);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_TRUE(readFile(game / kImg) == changed);
  EXPECT_TRUE(log().substr(logFrom).find("байт взято из старого файла") != std::string::npos);
  EXPECT_EQ(dropped.size(), 3u) << json(dropped).dump();
  EXPECT_GE(serviceContentRequests(), 2u);  // the index, then the ranges
  EXPECT_LT(lastLoaded(), 2 * kMiB);
}

// A host whose index and sums hold but whose ranges are wrong: the chunk check finds it, the host is dropped
// and the delta built again from the next host, never the whole file.
TEST_F(LargeFromHosts, AHostWhoseRangesFailTheirChunkIsDroppedAndTheDeltaBuiltAgain) {
  using testing::HostKind;
  ClientFileInfo file = publishChange(61, 4 * kMiB, 150 * 1024);
  testing::TempDir tree;
  fs::copy(service.dataDir() / "content", tree.path(), fs::copy_options::recursive);
  std::string altered = changed;
  for (char& c : altered) c = static_cast<char>(c ^ 0x5a);
  fs::remove(tree / "files" / file.SHA256);
  writeFile(tree / "files" / file.SHA256, altered);
  const fs::path chain = fs::path(DEVSERVICE_DATA_DIR) / "tls";
  testing::StaticServer liar(tree.path(), chain / "chain.pem", chain / "leaf.key");
  ASSERT_TRUE(liar.ok()) << liar.error();
  testing::ContentHostFarm farm(service.dataDir() / "content", {HostKind::Origin});
  ASSERT_TRUE(farm.ok()) << farm.error();
  service.clearRequests();
  const std::size_t logFrom = log().size();

  Status fetched = fetch({{liar.base() + "/", 0, ""}, farm.host(0)}, file);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_TRUE(readFile(game / kImg) == changed);
  const std::string logged = log().substr(logFrom);
  EXPECT_NE(logged.find("дельта собирается заново с других серверов"), std::string::npos) << logged;
  EXPECT_NE(logged.find("байт взято из старого файла"), std::string::npos) << logged;
  ASSERT_EQ(dropped.size(), 1u) << json(dropped).dump();
  EXPECT_TRUE(dropped[0].starts_with(liar.base() + "/: ")) << dropped[0];
  EXPECT_EQ(serviceContentRequests(), 0u);
  EXPECT_LT(lastLoaded(), 2 * kMiB);
}

// Segments written out of order: the record counts only the prefix that is complete, so what it names is
// the file's own bytes, and the next call (here from the service alone) goes on from exactly there.
TEST_F(LargeFromHosts, TheRecordCountsOnlyTheCompletePrefixOfTheSegments) {
  using testing::HostKind;
  const std::string content = randomBytes(12 * kMiB, 71);
  ClientFileInfo file = publish(content);
  testing::ContentHostFarm farm(service.dataDir() / "content", {HostKind::Refused});
  ASSERT_TRUE(farm.ok()) << farm.error();
  // The host is dropped at once and the service cuts every answer: each attempt brings the first segment
  // (and any other it starts before the first cut ends it) the same few bytes further.
  const std::int64_t cut = 50'000;
  service.addFault({{"endpoint", "files"}, {"kind", "cut"}, {"bytes", cut}});
  Status fetched = fetch(farm.hosts(), file);
  ASSERT_FALSE(fetched);
  fs::path partial = partials / (file.SHA256 + ".part");
  fs::path record = partial;
  record += ".flushed";
  ASSERT_TRUE(fs::exists(record));
  const std::int64_t flushed = json::parse(readFile(record)).at("flushed");
  EXPECT_EQ(flushed, kAttempts * cut);
  EXPECT_TRUE(readFile(partial).substr(0, static_cast<std::size_t>(flushed)) ==
              content.substr(0, static_cast<std::size_t>(flushed)));

  service.clearFaults();
  service.clearRequests();
  Status again = downloadClientFiles(fake.platform, &shell, updates, {file});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(readFile(game / kImg) == content);
  EXPECT_EQ(fileRanges(), std::vector<std::string>{fmt::format("bytes={}-", flushed)});
}

}  // namespace
}  // namespace varnok

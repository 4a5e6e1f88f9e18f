#include <gtest/gtest.h>

#include <zip.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/operation_table.h"
#include "common/crypto.h"
#include "archive/archive_install.h"
#include "hosts/content_hosts.h"
#include "hosts/content_sources.h"
#include "integration/content_host_farm.h"
#include "integration/devservice_fixture.h"
#include "integration/static_server.h"
#include "service/http_client.h"
#include "service/update_service.h"
#include "settings/settings.h"
#include "support/recording_shell.h"
#include "update/client_paths.h"
#include "update/manifest_decode.h"
#include "update/verified_manifest.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::writeFile;

struct ArchiveInstall : ::testing::Test {
  testing::DevService service;
  testing::FakePlatform fake;
  testing::RecordingShell shell;
  App app{fake.platform};
  fs::path game = fake.dir / "Games" / "Client";
  std::string url, sha;
  std::int64_t size = 0;

  void SetUp() override {
    ASSERT_TRUE(service.ok()) << service.error();
    useServiceForTesting(service.httpsBase(),
                         {.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
    useSignerForTesting(service.publicKeyHex());
    fs::create_directories(game);
    writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));
    app.startup(&shell);
    verifyServed();
    ASSERT_GT(size, 3 * 4096);
    service.clearRequests();
  }

  // What a check does before an archive install: the manifest the service serves is kept as the last verified
  // one. `edit` changes it first; its archive members are not signed, so the signature still holds. The
  // archive members are what the page then passes.
  void verifyServed(const std::function<void(json&)>& edit = {}) {
    HttpRequest request;
    request.url = service.httpsBase() + "/api/v1/client/manifest";
    auto response = httpClient().fetch(request);
    ASSERT_TRUE(response) << response.error().text();
    json document = json::parse(response->body);
    if (edit) edit(document);
    const std::string body = document.dump();
    auto verified = decodeManifest(body);
    ASSERT_TRUE(verified);
    ASSERT_TRUE(acceptVerifiedManifest(fake.platform, *verified, body));
    url = document.at("archive_url");
    sha = document.value("archive_sha256", "");
    size = document.value("archive_size", std::int64_t{0});
  }

  // Publishes a client of these files (path -> content) and takes its manifest as verified.
  void publishClient(const std::map<std::string, std::string>& files) {
    static int count = 0;
    fs::path dir = fake.dir / ("client" + std::to_string(++count));
    for (const auto& [path, content] : files) writeFile(dir / path, content);
    ASSERT_EQ(service.publish(dir), "");
    verifyServed();
  }

  // Serves, in place of the release's archive, one of these entries (name as stored -> content), as a
  // compromised service can: the manifest names the archive's digest and size, its signed list stays.
  void serveArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
    const fs::path release = service.dataDir() / "release";
    int error = 0;
    zip_t* zip = zip_open((release / "client.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr) << error;
    for (const auto& [name, content] : entries) {
      zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
      ASSERT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name << ": " << zip_strerror(zip);
    }
    ASSERT_EQ(zip_close(zip), 0);
    const std::string archive = readFile(release / "client.zip");
    json document = json::parse(readFile(release / "manifest.json"));
    document["archive_sha256"] = sha256Hex(archive);
    document["archive_size"] = archive.size();
    const auto written = fs::last_write_time(release / "manifest.json");
    writeFile(release / "manifest.json", document.dump());
    fs::last_write_time(release / "manifest.json", written + std::chrono::seconds(1));  // the service reads it again
    verifyServed();
    ASSERT_EQ(sha, sha256Hex(archive));
  }

  // The regular files below the game folder (path -> content), but for the installation mark, the manifest the
  // launcher leaves for the system program and what it makes in the client's runtime folders.
  std::map<std::string, std::string> gameFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(game)) {
      std::string path = fs::relative(entry.path(), game).string();
      if (entry.is_regular_file() && path != ".varnok-client" && path != kGameFolderManifestName &&
          !isProtectedRuntimePath(path))
        files[path] = readFile(entry.path());
    }
    return files;
  }

  // The archive's partial file, named after its digest.
  fs::path temp() const { return fake.dir / "Games" / ("varnok-client-" + sha + ".zip.download"); }
  // Every partial archive and record beside the game folder.
  std::vector<std::string> leftovers() const {
    // The prefix matches both the name with a digest and the plain varnok-client.zip.download. The
    // listing does not descend into folders and has no fixed order, which is enough for comparing
    // with an empty list.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fake.dir / "Games"))
      if (entry.path().filename().string().starts_with("varnok-client")) names.push_back(entry.path().filename());
    return names;
  }
  std::string log() { return readFile(launcherDataFolder(fake.folders) / "launcher.log"); }

  // The Range header of each archive request, in order ("" when there was none).
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const json& r : service.requests())
      if (r.value("endpoint", "") == "archive") out.push_back(r.at("headers").value("Range", ""));
    return out;
  }

  // Polls up to 100 times with 50 ms between, about 5 seconds, because a report may reach the
  // service after the call under test has returned. When none arrives the result is a null value,
  // so callers check is_object() first.
  json waitForReport(const std::string& message) {
    for (int i = 0; i < 100; ++i) {
      for (const json& report : service.errorReports()) {
        // Parsing without exceptions turns a malformed body into a discarded value, which
        // is_object() rejects, and the search goes on.
        json body = json::parse(report.value("body", "{}"), nullptr, false);
        if (body.is_object() && body.value("message", "") == message) return body;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  // Compares in one direction: each regular file of the sample must be in the game folder with the
  // same bytes, while extra files there go unnoticed.
  void expectClientExtracted() {
    for (const auto& entry : fs::recursive_directory_iterator(service.sampleClientDir())) {
      if (!entry.is_regular_file()) continue;
      fs::path relative = fs::relative(entry.path(), service.sampleClientDir());
      EXPECT_EQ(readFile(game / relative), readFile(entry.path())) << relative;
    }
  }
};

TEST_F(ArchiveInstall, InstallsTheClientAndReportsProgress) {
  ASSERT_TRUE(app.DownloadAndExtractArchive(url, sha, size));
  expectClientExtracted();
  EXPECT_FALSE(fs::exists(temp()));
  auto events = shell.progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("loaded"), size);
  EXPECT_EQ(events.back().at("total"), size);
  EXPECT_GT(events.back().at("speed").get<double>(), 0);

  // After the transfer (whose digest is taken on the way): the extraction counted in bytes, then the
  // finalisation's one step, the system program's.
  std::vector<std::string> order;
  for (const json& e : shell.stages())
    if (order.empty() || order.back() != e.at("stage")) order.push_back(e.at("stage"));
  EXPECT_EQ(order, (std::vector<std::string>{"unpacking", "finalising"}));
  std::int64_t unpacked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(service.sampleClientDir()))
    if (entry.is_regular_file()) unpacked += static_cast<std::int64_t>(entry.file_size());
  auto unpacking = testing::stageCounts(shell.stages("unpacking"));
  EXPECT_EQ(unpacking.unit, "bytes");
  EXPECT_EQ(unpacking.first, fmt::format("0/{}", unpacked));
  EXPECT_EQ(unpacking.last, fmt::format("{}/{}", unpacked, unpacked));
  EXPECT_TRUE(unpacking.steady);
  ASSERT_EQ(shell.stages("finalising").size(), 1u);
  EXPECT_EQ(shell.stages("finalising")[0].at("item"), "system");
  EXPECT_EQ(fake.processes.elevated.size(), 1u);

  std::string text = log();
  std::vector<std::string> lines = {"📦 Скачивание архива: " + url + " (", "   temp: " + temp().string(),
                                    "✅ SHA OK (" + sha.substr(0, 12) + ")", "📂 Распаковка в " + game.string() + "...",
                                    "✅ Архив распакован"};
  std::size_t at = 0;
  for (const std::string& line : lines) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(ranges(), std::vector<std::string>{""});
}

TEST_F(ArchiveInstall, BrokenBodyResumesAtOnce) {
  // The connection drops part-way, or right after the response's head: either way the next attempt goes out
  // at once and asks for what is missing.
  for (const std::int64_t cut : {size / 3, std::int64_t{0}}) {
    SCOPED_TRACE(cut);
    // The log keeps growing over both passes; the offset limits the checks below to what this call
    // wrote.
    std::size_t logBefore = log().size();
    service.clearRequests();
    service.addFault({{"endpoint", "archive"}, {"kind", "cut"}, {"bytes", cut}, {"count", 1}});
    ASSERT_TRUE(app.DownloadAndExtractArchive(url, sha, size));  // the digest holds only if the parts join up
    expectClientExtracted();
    // With a cut at 0 there is nothing to continue, so the second request carries no Range header
    // either. With a cut at a third of the size it asks for the bytes from that offset on.
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", cut > 0 ? "bytes=" + std::to_string(cut) + "-" : ""}));
    std::string logged = log().substr(logBefore);
    EXPECT_EQ(logged.find(fmt::format("   📥 Докачка с {} байт", cut)) != std::string::npos, cut > 0);
    EXPECT_NE(logged.find(fmt::format("⚠️ Обрыв на {}/{} байт: ", cut, size)), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("⚠️ ZIP попытка"), std::string::npos)
        << logged;  // no wait before the next attempt
  }
}

// The first answer stops at half the archive, and the second sends the whole body although a Range
// was asked for. The partial file has to be emptied before that body is written.
TEST_F(ArchiveInstall, ServerIgnoringRangeStartsTheFileOver) {
  const std::int64_t cut = size / 2;
  service.addFault({{"endpoint", "archive"}, {"kind", "cut"}, {"bytes", cut}, {"count", 1}});
  service.addFault({{"endpoint", "archive"}, {"kind", "ignore_range"}, {"count", 1}});
  ASSERT_TRUE(app.DownloadAndExtractArchive(url, sha, size));  // appending the whole body would spoil the digest
  expectClientExtracted();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "-"}));
}

TEST_F(ArchiveInstall, PlainAnswerToRangeMakesLoadedFallBack) {
  // The resumed request gets a short 200 answer: the file starts over with it and the count with it.
  const std::int64_t cut = size / 2;
  service.addFault({{"endpoint", "archive"}, {"kind", "cut"}, {"bytes", cut}, {"count", 1}});
  service.addFault({{"endpoint", "archive"}, {"kind", "status"}, {"status", 200}, {"count", 1}});
  auto result = app.DownloadAndExtractArchive(url, sha, size);
  ASSERT_FALSE(result);
  auto events = shell.progress();
  ASSERT_GE(events.size(), 2u);
  // The last two events show the count going back: first the bytes held when the connection
  // dropped, then the length of the short body that replaced them.
  std::int64_t shortBody = events.back().at("loaded");
  EXPECT_LT(shortBody, cut);
  EXPECT_EQ(events[events.size() - 2].at("loaded"), cut);
  // The short body arrived whole, so it ends in the length check's error and not in the one that
  // counts attempts.
  EXPECT_EQ(result.error().text(), fmt::format("скачано {} из {} байт", shortBody, size));
  EXPECT_FALSE(fs::exists(temp()));
}

// What a process killed mid-download leaves: the partial, longer than its record (bytes that never reached
// the disk whole), and the record. The next call cuts the partial back to the record, reads what it keeps
// back into the digest under the "resuming" stage, and asks for the rest.
TEST_F(ArchiveInstall, ArchiveLeftByAKilledProcessResumesUnderTheResumingStage) {
  const std::string archive = readFile(service.dataDir() / "release" / "client.zip");
  ASSERT_EQ(static_cast<std::int64_t>(archive.size()), size);
  const std::int64_t flushed = size / 2;
  writeFile(temp(), archive.substr(0, static_cast<std::size_t>(flushed)) + "never flushed");
  fs::path record = temp();
  record += ".flushed";
  writeFile(record, json{{"sha256", sha}, {"flushed", flushed}}.dump());

  ASSERT_TRUE(app.DownloadAndExtractArchive(url, sha, size));
  expectClientExtracted();
  EXPECT_EQ(ranges(), std::vector<std::string>{fmt::format("bytes={}-", flushed)});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  std::vector<std::string> order;
  for (const json& e : shell.stages())
    if (order.empty() || order.back() != e.at("stage")) order.push_back(e.at("stage"));
  EXPECT_EQ(order, (std::vector<std::string>{"resuming", "unpacking", "finalising"}));
  auto resuming = testing::stageCounts(shell.stages("resuming"));
  EXPECT_EQ(resuming.unit, "bytes");
  EXPECT_EQ(resuming.first, fmt::format("0/{}", flushed));
  EXPECT_EQ(resuming.last, fmt::format("{}/{}", flushed, flushed));
  EXPECT_TRUE(resuming.steady);
  // Only what crossed the network counts as loaded.
  EXPECT_EQ(shell.progress().back().at("loaded"), size - flushed);
  EXPECT_EQ(shell.progress().back().at("total"), size - flushed);
}

// A ranged answer must start where the partial ends: one that starts earlier, as far back as the file's
// start, is refused and never appended (the digest holds only if it was not), and the next attempt asks for
// the same rest again.
TEST_F(ArchiveInstall, RangedAnswerStartingElsewhereThanThePartialsEndIsNotAppended) {
  const std::int64_t cut = size / 2;
  struct Case {
    std::string name;
    json shift;
    std::int64_t start;  // where the refused answer starts
  };
  const Case cases[] = {
      {"a little earlier", {{"endpoint", "archive"}, {"kind", "shift_range"}, {"bytes", 100}, {"count", 1}}, cut - 100},
      {"at the file's start", {{"endpoint", "archive"}, {"kind", "shift_range"}, {"count", 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t logBefore = log().size();
    service.clearRequests();
    service.addFault({{"endpoint", "archive"}, {"kind", "cut"}, {"bytes", cut}, {"count", 1}});
    service.addFault(c.shift);
    auto result = app.DownloadAndExtractArchive(url, sha, size);
    ASSERT_TRUE(result) << result.error().text();
    expectClientExtracted();
    const std::string rest = fmt::format("bytes={}-", cut);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", rest, rest}));
    std::string logged = log().substr(logBefore);
    EXPECT_NE(logged.find(fmt::format("⚠️ ZIP попытка 2/3: неверный ответ на докачку: ответ начинается с {} байта, а не с {}",
                                      c.start, cut)),
              std::string::npos)
        << logged;
  }

  // Every attempt answered so: nothing is appended, and the download fails with why.
  service.clearRequests();
  service.addFault({{"endpoint", "archive"}, {"kind", "cut"}, {"bytes", cut}, {"count", 1}});
  service.addFault({{"endpoint", "archive"}, {"kind", "shift_range"}, {"bytes", 1}, {"count", 2}});
  auto result = app.DownloadAndExtractArchive(url, sha, size);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), fmt::format("ZIP не скачался после 3 попыток: неверный ответ на докачку: ответ "
                                               "начинается с {} байта, а не с {}", cut - 1, cut));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The digest is taken while the bytes arrive: a resumed file is hashed from its start, a file started over
// is hashed anew. A wrong expected digest shows the computed one's beginning.
TEST_F(ArchiveInstall, DigestOfResumedAndRestartedDownloadsIsTheArchives) {
  const std::int64_t cut = size / 3, piece = size / 4;
  struct Case {
    std::string name;
    std::vector<json> faults;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {"resumed",
       {{{"endpoint", "archive"}, {"kind", "cut"}, {"bytes", cut}, {"count", 1}}},
       {"", fmt::format("bytes={}-", cut)}},
      {"resumed twice",
       {{{"endpoint", "archive"}, {"kind", "cut"}, {"bytes", piece}, {"count", 2}}},
       {"", fmt::format("bytes={}-", piece), fmt::format("bytes={}-", 2 * piece)}},
      {"restarted",
       {{{"endpoint", "archive"}, {"kind", "cut"}, {"bytes", cut}, {"count", 1}},
        {{"endpoint", "archive"}, {"kind", "ignore_range"}, {"count", 1}}},
       {"", fmt::format("bytes={}-", cut)}},
  };
  const std::string wrong(64, '0'), archive = sha;
  for (const Case& c : cases) {
    for (const std::string& expected : {archive, wrong}) {
      verifyServed([&](json& document) { document["archive_sha256"] = expected; });
      service.clearRequests();
      for (const json& fault : c.faults) service.addFault(fault);
      auto result = app.DownloadAndExtractArchive(url, expected, size);
      EXPECT_EQ(ranges(), c.ranges) << c.name;
      if (expected == archive) {
        EXPECT_TRUE(result) << c.name << ": " << result.error().text();
      } else {
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), "SHA256 не совпал: got=" + archive.substr(0, 12) + " want=000000000000")
            << c.name;
      }
    }
  }
  expectClientExtracted();
}

TEST_F(ArchiveInstall, BadStatusesCostAllThreeAttemptsAndRemoveTheLeftover) {
  writeFile(temp(), "left by an earlier call");
  // One fault per attempt, each with another status, so the three log lines can be told apart and
  // the final error can be seen to carry the last status, 500.
  for (int status : {416, 404, 500})
    service.addFault({{"endpoint", "archive"}, {"kind", "status"}, {"status", status}, {"count", 1}});
  auto result = app.DownloadAndExtractArchive(url, sha, size);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "ZIP не скачался после 3 попыток: сервер вернул 500");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->text(), "сервер вернул 500");
  EXPECT_FALSE(fs::exists(temp()));
  std::string text = log();
  EXPECT_NE(text.find("⚠️ ZIP попытка 1/3: сервер вернул 416"), std::string::npos) << text;
  EXPECT_NE(text.find("⚠️ ZIP попытка 2/3: сервер вернул 404"), std::string::npos) << text;
  EXPECT_NE(text.find("⚠️ ZIP попытка 3/3: сервер вернул 500"), std::string::npos) << text;
}

TEST_F(ArchiveInstall, BodyBrokenInEveryAttempt) {
  const std::int64_t piece = 4096;
  service.addFault({{"endpoint", "archive"}, {"kind", "cut"}, {"bytes", piece}, {"count", 3}});
  auto result = app.DownloadAndExtractArchive(url, sha, size);
  ASSERT_FALSE(result);
  // Each attempt adds 4096 bytes to what is kept, so the error names 12288 bytes, the sum over the
  // attempts and not the last piece.
  EXPECT_EQ(result.error().text(), fmt::format("ZIP не скачался после 3 попыток: обрыв на {} байт", 3 * piece));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=4096-", "bytes=8192-"}));
  EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(ArchiveInstall, LengthAndDigestChecks) {
  // The manifest's archive members are not signed: a service can name any length and digest.
  const std::string archive = sha;
  const std::int64_t length = size;
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other(64, 'a');
  struct Case {
    std::string sha;
    std::int64_t size;
    std::string error;
  };
  const Case cases[] = {
      {archive, length + 1, fmt::format("скачано {} из {} байт", length, length + 1)},
      {other, length, fmt::format("SHA256 не совпал: got={} want=aaaaaaaaaaaa", archive.substr(0, 12))},
      {upper, length, fmt::format("SHA256 не совпал: got={} want={}", archive.substr(0, 12), upper.substr(0, 12))},
      {"abc", length, fmt::format("SHA256 не совпал: got={} want=abc", archive.substr(0, 12))},
  };
  for (const Case& c : cases) {
    verifyServed([&](json& document) {
      document["archive_sha256"] = c.sha;
      document["archive_size"] = c.size;
    });
    auto result = app.DownloadAndExtractArchive(url, c.sha, c.size);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.error;
    EXPECT_FALSE(fs::exists(game / "gta_sa.exe")) << c.error;
  }
  json report = waitForReport("SHA256 архива не совпал");
  ASSERT_TRUE(report.is_object()) << service.errorReports().dump();
  EXPECT_EQ(report.value("context", ""), "download_archive");
  EXPECT_EQ(report.value("details", "").rfind("got=" + archive.substr(0, 12) + " want=", 0), 0u) << report.dump();
}

TEST_F(ArchiveInstall, NoChecksWhenSizeAndDigestAreNotGiven) {
  const std::string archive = sha;
  verifyServed([](json& document) {
    document.erase("archive_sha256");
    document.erase("archive_size");
  });
  ASSERT_TRUE(app.DownloadAndExtractArchive(url, "", 0));
  expectClientExtracted();
  EXPECT_NE(log().find("✅ SHA OK (" + archive.substr(0, 12) + ")"), std::string::npos);
  EXPECT_EQ(shell.progress().back().at("total"), 0);
}

// Only what a record vouches for is continued: a leftover without one, or under the name of no digest,
// starts over.
TEST_F(ArchiveInstall, LeftoverWithoutARecordIsNeverResumed) {
  // Longer than the archive and filled with other bytes: resuming from it would show as a Range
  // header, and writing over it without truncation would leave a tail that spoils the digest.
  std::string leftover(size + 1000, 'z');
  writeFile(temp(), leftover);
  writeFile(fake.dir / "Games" / "varnok-client.zip.download", leftover);
  ASSERT_TRUE(app.DownloadAndExtractArchive(url, sha, size));
  EXPECT_EQ(ranges(), std::vector<std::string>{""});
  expectClientExtracted();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ArchiveInstall, FailedExtractionKeepsTheArchive) {
  fs::create_directories(game / "gta_sa.exe");  // a folder where the archive has a file
  auto result = app.DownloadAndExtractArchive(url, sha, size);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text().rfind("распаковка: rename ", 0), 0u) << result.error().text();
  EXPECT_NE(result.error().text().find("gta_sa.exe"), std::string::npos);
  EXPECT_EQ(fs::file_size(temp()), static_cast<std::uintmax_t>(size));
}

TEST_F(ArchiveInstall, AddressesNoRequestCanBeMadeFrom) {
  for (std::string bad : {"", "not a url", "downloads/client.zip", "file:///etc/passwd", "https://[::1/x"}) {
    verifyServed([&](json& document) { document["archive_url"] = bad; });
    auto result = app.DownloadAndExtractArchive(bad, sha, size);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().text().rfind("адрес архива: ", 0), 0u) << result.error().text();
  }
  EXPECT_TRUE(ranges().empty());
}

TEST_F(ArchiveInstall, WithoutAGameFolderNothingIsFetchedOrTouched) {
  fs::remove(launcherDataFolder(fake.folders) / "launcher_config.json");
  auto result = app.DownloadAndExtractArchive(url, sha, size);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "папка игры: папка игры не выбрана");
  json report = waitForReport("Не удалось получить папку игры");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report.value("context", ""), "download_archive");

  auto cleaned = app.CleanupAfterArchive();
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().text(), "папка игры не выбрана");
  // Only the archive and manifest endpoints are ruled out, since the error report awaited above
  // went to the same service.
  for (const json& r : service.requests()) {
    std::string endpoint = r.value("endpoint", "");
    EXPECT_TRUE(endpoint != "archive" && endpoint != "manifest") << endpoint;
  }
  EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(ArchiveInstall, CleanupAfterArchiveRemovesWhatTheManifestNoLongerLists) {
  ASSERT_TRUE(app.DownloadAndExtractArchive(url, sha, size));
  ASSERT_TRUE(app.CleanupAfterArchive());  // nothing but the client yet
  writeFile(game / "MTA" / "stray.dll", "old");
  auto cleaned = app.CleanupAfterArchive();
  ASSERT_TRUE(cleaned) << cleaned.error().text();
  EXPECT_FALSE(fs::exists(game / "MTA" / "stray.dll"));
  expectClientExtracted();
}

// The cleanup compares the game folder with the manifest the archive was checked against, whatever the
// service answers now: a list that names its planted file unsigned or badly signed, or an error.
TEST_F(ArchiveInstall, CleanupAfterArchiveKeepsNothingOnAnUnsignedWord) {
  ASSERT_TRUE(app.DownloadAndExtractArchive(url, sha, size));
  ASSERT_TRUE(app.CleanupAfterArchive());
  fs::path planted = fake.dir / "planted client";
  fs::copy(service.sampleClientDir(), planted, fs::copy_options::recursive);
  writeFile(planted / "MTA" / "d3d9.dll", "planted");
  ASSERT_EQ(service.publish(planted), "");
  const std::vector<json> answers = {{{"endpoint", "manifest"}, {"kind", "no_signature"}},
                                     {{"endpoint", "manifest"}, {"kind", "bad_signature"}},
                                     {{"endpoint", "manifest"}, {"kind", "status"}, {"status", 500}}};
  for (json answer : answers) {
    SCOPED_TRACE(answer.dump());
    writeFile(game / "MTA" / "d3d9.dll", "planted");
    answer["count"] = 1;
    service.addFault(answer);
    auto cleaned = app.CleanupAfterArchive();
    ASSERT_TRUE(cleaned) << cleaned.error().text();
    EXPECT_FALSE(fs::exists(game / "MTA" / "d3d9.dll"));
    expectClientExtracted();
    service.clearFaults();
  }
  // Without a verified manifest there is nothing to compare with: the cleanup fails and removes nothing.
  fs::remove(launcherDataFolder(fake.folders) / "verified_manifest.json");
  writeFile(game / "MTA" / "d3d9.dll", "planted");
  auto refused = app.CleanupAfterArchive();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "очистка после архива не выполнена: нет проверенного манифеста: сначала нужна проверка файлов клиента");
  EXPECT_TRUE(fs::exists(game / "MTA" / "d3d9.dll"));
}

// The page passes the archive members of its check; others than the verified manifest's are refused before
// anything is fetched, and without a verified manifest there is no archive install at all.
TEST_F(ArchiveInstall, ArchiveMembersOtherThanTheVerifiedOnesAreRefused) {
  const std::string elsewhere = service.httpsBase() + "/api/v1/client/files?path=MTA%2Fcore.dll";
  struct Case {
    std::string url, sha;
    std::int64_t size;
  };
  const Case cases[] = {{elsewhere, sha, size}, {url, std::string(64, 'a'), size}, {url, "", size}, {url, sha, size - 1}};
  for (const Case& c : cases) {
    auto result = app.DownloadAndExtractArchive(c.url, c.sha, c.size);
    ASSERT_FALSE(result) << c.url << " " << c.sha << " " << c.size;
    EXPECT_EQ(result.error().text(), "адрес, SHA-256 или размер архива не те, что в проверенном манифесте");
  }
  json report = waitForReport("Архив не из проверенного манифеста");
  ASSERT_TRUE(report.is_object()) << "no report arrived";
  EXPECT_EQ(report.value("context", ""), "download_archive");

  fs::remove(launcherDataFolder(fake.folders) / "verified_manifest.json");
  auto unverified = app.DownloadAndExtractArchive(url, sha, size);
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().text(),
            "архив не с чем сверить: нет проверенного манифеста: сначала нужна проверка файлов клиента");
  for (const json& r : service.requests()) EXPECT_NE(r.value("endpoint", ""), "archive");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(game));
}

// The archive is unpacked beside the game folder and its files moved into place; what a stopped process
// left there goes at the next install.
TEST_F(ArchiveInstall, StagingFolderLeftByAStoppedProcessIsRemoved) {
  const fs::path staging = fake.dir / "Games" / "varnok-client.unpacking";
  writeFile(staging / "MTA" / "d3d9.dll", "left by a stopped install");
  ASSERT_TRUE(app.DownloadAndExtractArchive(url, sha, size));
  EXPECT_FALSE(fs::exists(staging));
  expectClientExtracted();
  EXPECT_FALSE(fs::exists(game / "MTA" / "d3d9.dll"));
}

// A service can point the archive members, which are not signed, at any archive. Whatever it holds, only
// the files the signed manifest lists land in the game folder, with their signed bytes and under their listed
// names, compared as Windows compares names; every other entry is dropped and the call says so.
TEST_F(ArchiveInstall, OnlyTheSignedFilesOfAnArchiveLandInTheGameFolder) {
  const std::map<std::string, std::string> client = {{"Multi Theft Auto.exe", "signed game"},
                                                     {"MTA/core.dll", "signed core"},
                                                     {"MTA/data/карта.dat", "signed map"},
                                                     {"models/gta3.img", "game archive"}};
  publishClient(client);
  const std::string dropped = "записей архива, которых нет в подписанном списке: ";
  const std::string mismatched =
      "файлов архива, не совпавших с подписанным списком: 1; они удалены и будут скачаны по одному, финализация и "
      "установщики компонентов не запускались";
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> extra;  // entries after the client's
    std::pair<std::string, std::string> replaced;             // a listed path and the entry that stands for it
    std::map<std::string, std::string> before;                // files in the game folder before the call
    std::string error;                                        // empty: the call succeeds
    std::vector<std::string> logged;
    std::map<std::string, std::string> after;  // differences from the client in the game folder afterwards
  };
  const Row rows[] = {
      {"unlisted DLLs at the root and in MTA",
       {{"d3d9.dll", "planted"}, {"MTA/version.dll", "planted"}},
       {},
       {},
       dropped + "2 (d3d9.dll, MTA/version.dll); они не распакованы",
       {"⚠️ Записи архива, которых нет в подписанном списке, не распакованы: 2 (d3d9.dll, MTA/version.dll)"},
       {}},
      {"a trailing dot",
       {{"Multi Theft Auto.exe.", "planted"}},
       {},
       {},
       dropped + "1 (Multi Theft Auto.exe.); они не распакованы",
       {"⚠️ Запись архива отклонена: Multi Theft Auto.exe.: имя оканчивается точкой или пробелом"},
       {}},
      {"a trailing blank",
       {{"Multi Theft Auto.exe ", "planted"}},
       {},
       {},
       dropped + "1 (Multi Theft Auto.exe ); они не распакованы",
       {"⚠️ Запись архива отклонена: Multi Theft Auto.exe : имя оканчивается точкой или пробелом"},
       {}},
      {"an 8.3 short name", {{"MULTIT~1.EXE", "planted"}}, {}, {}, dropped + "1 (MULTIT~1.EXE); они не распакованы",
       {}, {}},
      {"a Cyrillic name in another case", {}, {"MTA/data/карта.dat", "MTA/DATA/КАРТА.DAT"}, {}, "", {}, {}},
      {"device names",
       {{"NUL.txt", "planted"}, {"COM1", "planted"}},
       {},
       {},
       dropped + "2 (NUL.txt, COM1); они не распакованы",
       {"⚠️ Запись архива отклонена: NUL.txt: имя устройства Windows",
        "⚠️ Запись архива отклонена: COM1: имя устройства Windows"},
       {}},
      {"a listed file with wrong bytes",
       {},
       {"MTA/core.dll", "MTA/core.dll"},
       {{"MTA/core.dll", "the older core"}},
       mismatched,
       {"⚠️ Файл из архива не совпал с манифестом и удалён: " + (game / "MTA/core.dll").string()},
       {{"MTA/core.dll", "the older core"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(game);
    fs::create_directories(game);
    for (const auto& [path, content] : row.before) writeFile(game / path, content);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [path, content] : client) {
      if (path != row.replaced.first) entries.emplace_back(path, content);
      else entries.emplace_back(row.replaced.second, path == "MTA/core.dll" ? "tampered core" : content);
    }
    entries.insert(entries.end(), row.extra.begin(), row.extra.end());
    serveArchive(entries);
    const std::size_t logBefore = log().size();

    auto result = app.DownloadAndExtractArchive(url, sha, size);
    EXPECT_EQ(result ? std::string() : result.error().text(), row.error);
    std::map<std::string, std::string> expected = client;
    for (const auto& [path, content] : row.after) expected[path] = content;
    EXPECT_EQ(gameFiles(), expected);
    const std::string logged = log().substr(logBefore);
    for (const std::string& line : row.logged) EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
    EXPECT_FALSE(fs::exists(fake.dir / "Games" / "varnok-client.unpacking"));
  }

  // The file whose archive copy was refused comes file by file, with its signed bytes.
  auto check = app.CheckClientUpdate();
  ASSERT_TRUE(check) << check.error().text();
  ASSERT_EQ(check->Files.size(), 1u);
  EXPECT_EQ(check->Files[0].Path, "MTA/core.dll");
  ASSERT_TRUE(app.DownloadClientFiles(check->Files));
  EXPECT_EQ(gameFiles(), client);
}

TEST_F(ArchiveInstall, CleanupThatDeclinesAFolderReportsIt) {
  // The player's own files and no installation mark: nothing is removed, and the service hears of it.
  writeFile(game / "photo.jpg", "mine");
  writeFile(game / "notes" / "todo.txt", "mine too");
  auto declined = app.CleanupAfterArchive();
  ASSERT_FALSE(declined);
  EXPECT_TRUE(fs::exists(game / "photo.jpg"));
  EXPECT_TRUE(fs::exists(game / "notes" / "todo.txt"));
  json report = waitForReport("Очистка пропущена: папка игры не опознана как папка клиента");
  ASSERT_TRUE(report.is_object()) << "no report arrived";
  EXPECT_EQ(report.value("context", ""), "cleanup_files");
  EXPECT_EQ(report.value("details", ""), declined.error().text());
  // The 2 fits the two things put into the otherwise empty game folder; which of them is named as
  // the example is left open.
  EXPECT_NE(declined.error().text().find("(2, например, "), std::string::npos) << declined.error().text();
}

// The player pauses the archive half-way, where the service stalls: the transfer ends at once though no byte
// moves, the partial keeps every byte that came, and nothing else may write into the game folder meanwhile.
// Once resumed, the partial is read back under the "resuming" stage and only the rest is asked for.
TEST_F(ArchiveInstall, PausedHalfWayGoesOnFromTheBytesThatCame) {
  std::mt19937_64 random(35);
  std::string image(4 << 20, '\0');
  for (char& c : image) c = static_cast<char>(random());
  const std::map<std::string, std::string> client = {{"Multi Theft Auto.exe", "game"}, {"models/gta3.img", image}};
  publishClient(client);
  service.clearRequests();
  const std::int64_t half = size / 2;
  service.addFault({{"endpoint", "archive"}, {"kind", "stall"}, {"bytes", half}, {"seconds", 600}, {"count", 1}});

  std::future<Result<std::string>> download = std::async(std::launch::async, [&] {
    return callOperation(app, "DownloadAndExtractArchive", json::array({url, sha, size}));
  });
  // The partial grows in blocks of 64 KiB: all of the first half but the last block or two is on disk.
  auto onDisk = [&] { return fs::exists(temp()) ? static_cast<std::int64_t>(fs::file_size(temp())) : 0; };
  while (onDisk() + (128 << 10) < half) {
    ASSERT_NE(download.wait_for(std::chrono::milliseconds(10)), std::future_status::ready) << download.get().error().text();
  }
  ASSERT_TRUE(callOperation(app, "PauseDownload", json::array()));
  while (log().find("⏸️ Передача прервана: загрузка приостановлена") == std::string::npos)
    ASSERT_NE(download.wait_for(std::chrono::milliseconds(10)), std::future_status::ready);
  // The attempt that the pause ended shows what it got, every byte of it on disk: the half, or a little less
  // where the pause came before the last bytes ahead of the stall.
  const std::int64_t held = onDisk();
  EXPECT_GE(held + (128 << 10), half);
  EXPECT_LE(held, half);
  EXPECT_EQ(shell.progress().back().at("loaded"), held);

  auto again = callOperation(app, "PauseDownload", json::array());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "загрузка уже на паузе");
  auto check = callOperation(app, "CheckClientUpdate", json::array());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().text(), "Папка игры занята: идёт установка игры из архива. Дождитесь окончания");
  EXPECT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  ASSERT_TRUE(callOperation(app, "ResumeDownload", json::array()));
  auto result = download.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(gameFiles(), client);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // Nothing came twice: the archive's bytes crossed the network once.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", fmt::format("bytes={}-", held)}));
  auto resuming = testing::stageCounts(shell.stages("resuming"));
  EXPECT_EQ(resuming.last, fmt::format("{}/{}", held, held));

  // With the download over there is nothing to pause or resume.
  struct Row {
    const char* op;
    const char* error;
  };
  for (const Row& row : {Row{"PauseDownload", "сейчас ничего не скачивается"}, Row{"ResumeDownload", "загрузка не на паузе"}}) {
    auto refused = callOperation(app, row.op, json::array());
    ASSERT_FALSE(refused) << row.op;
    EXPECT_EQ(refused.error().text(), row.error);
  }
}

// The archive from content hosts: one of them faulty, the others serving it, or all of them failing. The
// install goes through the routes' own call with a client of short bounds for the hosts and a recorder of
// the reports, so that each dropped host shows as one report.
struct ArchiveFromHosts : ArchiveInstall {
  std::map<std::string, std::string> client;
  std::vector<json> reports;
  std::mutex reportsMutex;
  HttpClient hostClient{{.pinnedKeyHashes = {},
                         .extraRootCertPem = readFile(fs::path(DEVSERVICE_DATA_DIR) / "tls" / "root.pem"),
                         .connectTimeout = std::chrono::milliseconds(2000),
                         .stallTimeout = std::chrono::seconds(20)}};

  void SetUp() override {
    ArchiveInstall::SetUp();
    // Bytes that do not compress, so that the archive is as large as its files: several dozen segments.
    std::mt19937_64 random(34);
    std::string image(2 << 20, '\0');
    for (char& c : image) c = static_cast<char>(random());
    client = {{"Multi Theft Auto.exe", "game"}, {"models/gta3.img", image}};
    publishClient(client);
    service.clearRequests();
  }

  Status install(const std::vector<ContentHost>& hosts, testing::RecordingShell& events) {
    UpdateService call{service.httpsBase(), httpClient(), service.publicKeyHex(),
                       [this](const std::string& context, const std::string& message, const Error* cause) {
                         std::lock_guard lock(reportsMutex);
                         reports.push_back({{"context", context}, {"message", message}, {"cause", cause ? cause->text() : ""}});
                       },
                       hosts, &hostClient};
    return downloadAndExtractArchive(fake.platform, &events, call, url, sha, size);
  }

  // The bytes each content host's part of the archive came to, from the log's "ZIP: N байт с <source>" lines.
  std::map<std::string, std::int64_t> servedBy(std::size_t logFrom) {
    std::map<std::string, std::int64_t> served;
    std::string text = log().substr(logFrom);
    const std::string mark = "   ZIP: ";
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      std::string line = text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
      const std::size_t with = line.find(" байт с ");
      served[line.substr(with + std::string(" байт с ").size())] += std::stoll(line.substr(0, with));
    }
    return served;
  }

  // The bytes the service was asked for with closed ranges, and whether it was asked for the whole archive.
  std::int64_t serviceRangeBytes() {
    std::int64_t bytes = 0;
    for (const std::string& range : ranges()) {
      EXPECT_TRUE(range.starts_with("bytes=")) << "the whole archive from the service: " << range;
      if (!range.starts_with("bytes=")) continue;
      const std::size_t dash = range.find('-');
      EXPECT_NE(dash + 1, range.size()) << range;
      if (dash + 1 < range.size())
        bytes += std::stoll(range.substr(dash + 1)) - std::stoll(range.substr(6, dash - 6)) + 1;
    }
    return bytes;
  }
};

// One faulty host in front of an origin and an edge: the faulty one is dropped and reported once, the
// others serve the rest at the byte where it stood, no byte crosses the network twice (but the wrong ones,
// which the service's own replace), the service serves nothing else, and the edge pulls each byte from the
// origin at most once. Two healthy hosts serve one archive together.
TEST_F(ArchiveFromHosts, EachFaultOnOneHostAndTheOthersServeTheRest) {
  using testing::HostKind;
  const struct {
    const char* name;
    std::optional<HostKind> fault;
  } cases[] = {
      {"both healthy", std::nullopt},          {"refused", HostKind::Refused}, {"wrong bytes", HostKind::WrongBytes},
      {"stalled", HostKind::Stalled},          {"cut after 16 KB", HostKind::Cut}, {"slow", HostKind::Slow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HostKind> kinds{HostKind::Origin, HostKind::Edge};
    if (c.fault) kinds.insert(kinds.begin(), *c.fault);
    testing::ContentHostFarm farm(service.dataDir() / "content", kinds);
    ASSERT_TRUE(farm.ok()) << farm.error();
    const std::size_t origin = c.fault ? 1 : 0, edge = origin + 1;
    fs::remove_all(game);
    fs::create_directories(game);
    reports.clear();
    testing::RecordingShell events;
    service.clearRequests();
    const std::size_t logFrom = log().size();

    Status installed = install(farm.hosts(), events);
    ASSERT_TRUE(installed) << installed.error().text() << "\n" << log().substr(logFrom);
    EXPECT_EQ(gameFiles(), client);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    std::vector<std::string> dropped;
    for (const json& report : reports) {
      EXPECT_EQ(report.at("context"), "content_host");
      EXPECT_EQ(report.at("message"), "Сервер контента исключён из загрузки");
      dropped.push_back(report.at("cause"));
    }
    if (c.fault) {
      ASSERT_EQ(dropped.size(), 1u) << json(dropped).dump();
      EXPECT_TRUE(dropped[0].starts_with(farm.host(0).url + ": ")) << dropped[0];
    } else {
      EXPECT_EQ(dropped, std::vector<std::string>{});
    }

    const std::map<std::string, std::int64_t> served = servedBy(logFrom);
    EXPECT_GT(served.count(farm.host(origin).url) ? served.at(farm.host(origin).url) : 0, 0) << json(served).dump();
    EXPECT_GT(served.count(farm.host(edge).url) ? served.at(farm.host(edge).url) : 0, 0) << json(served).dump();
    EXPECT_LE(farm.bytesServed(origin), size);
    EXPECT_LE(farm.originBytesTo(edge), size);
    const std::int64_t fromService = serviceRangeBytes();
    const std::int64_t loaded = events.progress().back().at("loaded");
    if (c.fault == HostKind::WrongBytes) {
      // The wrong host's stretches, and only those, came again from the service.
      EXPECT_GT(fromService, 0);
      EXPECT_LT(fromService, size);
      EXPECT_EQ(loaded, size + fromService);
    } else {
      EXPECT_EQ(fromService, 0);
      EXPECT_EQ(loaded, size);
    }
  }
}

// Every host failing: the service's own address serves what they could not, in ranges, and every host is
// reported once.
TEST_F(ArchiveFromHosts, EveryHostFailingLeavesItToTheService) {
  using testing::HostKind;
  testing::ContentHostFarm farm(service.dataDir() / "content", {HostKind::Refused, HostKind::Cut, HostKind::WrongBytes});
  ASSERT_TRUE(farm.ok()) << farm.error();
  Status installed = install(farm.hosts(), shell);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(gameFiles(), client);
  std::vector<std::string> dropped;
  for (const json& report : reports) dropped.push_back(report.at("cause").get<std::string>().substr(0, farm.host(0).url.size()));
  std::sort(dropped.begin(), dropped.end());
  std::vector<std::string> hosts{farm.host(0).url, farm.host(1).url, farm.host(2).url};
  for (std::string& host : hosts) host = host.substr(0, farm.host(0).url.size());
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(dropped, hosts);
  EXPECT_GT(serviceRangeBytes(), 0);
}

// A partial an earlier call recorded is continued from the hosts at its end, never from the start.
TEST_F(ArchiveFromHosts, ARecordedPrefixIsContinuedFromTheHosts) {
  using testing::HostKind;
  testing::ContentHostFarm farm(service.dataDir() / "content", {HostKind::Origin});
  ASSERT_TRUE(farm.ok()) << farm.error();
  const std::string archive = readFile(service.dataDir() / "release" / "client.zip");
  const std::int64_t flushed = size / 3;
  writeFile(temp(), archive.substr(0, static_cast<std::size_t>(flushed)) + "never flushed");
  fs::path record = temp();
  record += ".flushed";
  writeFile(record, json{{"sha256", sha}, {"flushed", flushed}}.dump());

  Status installed = install(farm.hosts(), shell);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(gameFiles(), client);
  EXPECT_EQ(farm.bytesServed(0), size - flushed);
  EXPECT_EQ(shell.progress().back().at("loaded"), size - flushed);
  EXPECT_EQ(testing::stageCounts(shell.stages("resuming")).last, fmt::format("{}/{}", flushed, flushed));
  EXPECT_EQ(ranges(), std::vector<std::string>{});
}

// The archive's segments from a host that offers HTTP/2 go side by side on connections of their own, over the
// bulk client; the content client's requests to the same host share one connection.
TEST_F(ArchiveFromHosts, SegmentsGoOnConnectionsOfTheirOwn) {
  const fs::path tls = fs::path(DEVSERVICE_DATA_DIR) / "tls";
  testing::StaticServer host(service.dataDir() / "content", tls / "chain.pem", tls / "leaf.key", {.http2 = true});
  ASSERT_TRUE(host.ok()) << host.error();
  std::unique_ptr<HttpClient> multiplexed = createContentHostClient();
  UpdateService call{service.httpsBase(), httpClient(), service.publicKeyHex(), [](auto&&...) {},
                     {{host.base(), 1, ""}}, multiplexed.get(), &hostClient};
  Status installed = downloadAndExtractArchive(fake.platform, &shell, call, url, sha, size);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(gameFiles(), client);

  std::set<std::string> connections;
  std::size_t segments = 0;
  for (const testing::ServedRequest& request : host.served(1)) {
    if (!request.uri.starts_with("/archive/")) continue;
    ++segments;
    connections.insert(request.connection);
    EXPECT_EQ(request.protocol, "HTTP/1.1");
  }
  EXPECT_GT(segments, 1u);
  EXPECT_GT(connections.size(), 1u) << "the segments shared one connection";
  EXPECT_EQ(ranges(), std::vector<std::string>{});  // nothing from the service
}

}  // namespace
}  // namespace varnok

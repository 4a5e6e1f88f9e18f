/*
 * Runs the launcher's archive install end to end: a real App downloads a client archive from a
 * local HTTPS service, checks it, unpacks it into a temporary game folder and cleans up after it.
 * The fixture first fetches and accepts the service's manifest and takes the archive's address,
 * digest and size from it. A test then arms faults on the service, makes the call, and compares
 * the outcome with four records: the files on disk, the launcher log, the events sent to the
 * recording shell and the requests the service saw. These records grow over a test, so tests with
 * several calls clear them or remember where they stood.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "integration/devservice_fixture.h"
#include "service/http_client.h"
#include "settings/settings.h"
#include "support/recording_shell.h"
#include "update/manifest_decode.h"
#include "update/update_service.h"
#include "update/verified_manifest.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::writeFile;

// Members are built in the order they are declared, so the fake platform has to stand before the
// App that takes it and before the game path made from its folder. Each test gets a fresh set of
// all of them.
struct ArchiveInstall : ::testing::Test {
  testing::DevService service;
  testing::FakePlatform fake;
  testing::RecordingShell shell;
  App app{fake.platform};
  fs::path game = fake.dir / "Games" / "Client";
  std::string url, sha;
  std::int64_t size = 0;

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a service that did not start
    // shows here with its own error.
    ASSERT_TRUE(service.ok()) << service.error();
    // The App and the fetch below go through the shared client, which has to be told of this
    // service's address, pin and root certificate before the first request.
    useServiceForTesting(service.httpsBase(),
                         {.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
    fs::create_directories(game);
    // The game folder reaches the App through this settings file; removing it is how a later test
    // gets a launcher with no folder chosen.
    writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));
    app.startup(&shell);
    HttpRequest request;
    request.url = service.httpsBase() + "/api/v1/client/manifest";
    auto response = httpClient().fetch(request);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(response) << response.error().text();
    json manifest = json::parse(response->body);
    // What a check does before an archive install: the verified manifest is kept, to compare the archive with.
    useSignerForTesting(service.publicKeyHex());
    auto verified = decodeManifest(response->body);
    ASSERT_TRUE(verified);
    ASSERT_TRUE(acceptVerifiedManifest(app, *verified, response->body));
    url = manifest.at("archive_url");
    sha = manifest.at("archive_sha256");
    size = manifest.at("archive_size");
    // BodyBrokenInEveryAttempt cuts three answers after 4096 bytes each; the archive must be
    // longer than those 12288 bytes, or the third attempt would complete it.
    ASSERT_GT(size, 3 * 4096);
    // Drops the manifest request made above, since a later test asserts that no manifest request
    // was made at all.
    service.clearRequests();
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
  // finalisation's steps.
  std::vector<std::string> order;
  // Consecutive events of one stage collapse into one entry, so a stage that came back later would
  // show as a third entry and fail the comparison.
  for (const json& e : shell.stages())
    if (order.empty() || order.back() != e.at("stage")) order.push_back(e.at("stage"));
  EXPECT_EQ(order, (std::vector<std::string>{"unpacking", "finalising"}));
  // The total is the sum of the unpacked file sizes, not the archive's size, because the
  // extraction counts the bytes it writes.
  std::int64_t unpacked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(service.sampleClientDir()))
    if (entry.is_regular_file()) unpacked += static_cast<std::int64_t>(entry.file_size());
  auto unpacking = testing::stageCounts(shell.stages("unpacking"));
  EXPECT_EQ(unpacking.unit, "bytes");
  EXPECT_EQ(unpacking.first, fmt::format("0/{}", unpacked));
  EXPECT_EQ(unpacking.last, fmt::format("{}/{}", unpacked, unpacked));
  EXPECT_TRUE(unpacking.steady);
  EXPECT_EQ(shell.stages("finalising").size(), 5u);

  std::string text = log();
  std::vector<std::string> lines = {"📦 Скачивание архива: " + url + " (", "   temp: " + temp().string(),
                                    "✅ SHA OK (" + sha.substr(0, 12) + ")", "📂 Распаковка в " + game.string() + "...",
                                    "✅ Архив распакован"};
  // Each search starts where the previous line was found, so the lines must appear in this order
  // and not just somewhere in the log.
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

// The digest is taken while the bytes arrive: a resumed file is hashed from its start, a file started over
// is hashed anew. A wrong expected digest shows the computed one's beginning.
TEST_F(ArchiveInstall, DigestOfResumedAndRestartedDownloadsIsTheArchives) {
  // Two cuts of a quarter each leave about half the archive for the third attempt, so the case
  // resumed twice still succeeds within three attempts.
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
  const std::string wrong(64, '0');
  for (const Case& c : cases) {
    // The right digest shows that the call succeeds; the wrong one makes the error print the first
    // 12 digits of the computed digest, which must be the archive's own.
    for (const std::string& expected : {sha, wrong}) {
      service.clearRequests();
      for (const json& fault : c.faults) service.addFault(fault);
      auto result = app.DownloadAndExtractArchive(url, expected, size);
      EXPECT_EQ(ranges(), c.ranges) << c.name;
      if (expected == sha) {
        EXPECT_TRUE(result) << c.name << ": " << result.error().text();
      } else {
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), "SHA256 не совпал: got=" + sha.substr(0, 12) + " want=000000000000") << c.name;
      }
    }
  }
  // The last call failed on its digest, so this also shows that such a failure leaves the client
  // extracted earlier in place.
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
  std::string upper = sha;
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other(64, 'a');
  struct Case {
    std::string sha;
    std::int64_t size;
    std::string error;
  };
  // The first case has the right digest, so just the length can fail. The upper-case digest shows
  // that the comparison is exact about letter case, and "abc" that an expected digest shorter than
  // 12 characters is printed whole.
  const Case cases[] = {
      {sha, size + 1, fmt::format("скачано {} из {} байт", size, size + 1)},
      {other, size, fmt::format("SHA256 не совпал: got={} want=aaaaaaaaaaaa", sha.substr(0, 12))},
      {upper, size, fmt::format("SHA256 не совпал: got={} want={}", sha.substr(0, 12), upper.substr(0, 12))},
      {"abc", size, fmt::format("SHA256 не совпал: got={} want=abc", sha.substr(0, 12))},
  };
  for (const Case& c : cases) {
    auto result = app.DownloadAndExtractArchive(url, c.sha, c.size);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.error;
    // The checks come before the extraction: after a failed one the game folder has no file from
    // the archive.
    EXPECT_FALSE(fs::exists(game / "gta_sa.exe")) << c.error;
  }
  json report = waitForReport("SHA256 архива не совпал");
  ASSERT_TRUE(report.is_object()) << service.errorReports().dump();
  EXPECT_EQ(report.value("context", ""), "download_archive");
  // rfind with position 0 tests for a prefix. The wanted digest is left open, because three of the
  // cases send this report and the first one found is returned.
  EXPECT_EQ(report.value("details", "").rfind("got=" + sha.substr(0, 12) + " want=", 0), 0u) << report.dump();
}

TEST_F(ArchiveInstall, NoChecksWhenSizeAndDigestAreNotGiven) {
  // An empty digest and a size of 0 switch the checks off. The computed digest is still logged,
  // and the progress events carry the total as it was given, 0.
  ASSERT_TRUE(app.DownloadAndExtractArchive(url, "", 0));
  expectClientExtracted();
  EXPECT_NE(log().find("✅ SHA OK (" + sha.substr(0, 12) + ")"), std::string::npos);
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
  EXPECT_EQ(result.error().text().rfind("распаковка: open ", 0), 0u) << result.error().text();
  EXPECT_NE(result.error().text().find("gta_sa.exe"), std::string::npos);
  // The archive passed its checks, so it is kept whole when only the unpacking fails.
  EXPECT_EQ(fs::file_size(temp()), static_cast<std::uintmax_t>(size));
}

TEST_F(ArchiveInstall, AddressesNoRequestCanBeMadeFrom) {
  for (std::string bad : {"", "not a url", "downloads/client.zip", "file:///etc/passwd", "https://[::1/x"}) {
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

  // An error answer without a file list removes nothing.
  writeFile(game / "MTA" / "stray.dll", "old");
  // Cleanup asks for the manifest itself, so the fault reaches it. It still returns success, and
  // the stray file written again above survives.
  service.addFault({{"endpoint", "manifest"}, {"kind", "status"}, {"status", 500}, {"count", 1}});
  ASSERT_TRUE(app.CleanupAfterArchive());
  EXPECT_TRUE(fs::exists(game / "MTA" / "stray.dll"));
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

}  // namespace
}  // namespace varnok

// The update check and the per-file download against the local service, its faults included.

#include <fmt/core.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "common/crypto.h"
#include "devservice_fixture.h"
#include "service/update_service.h"
#include "settings/settings.h"
#include "support/recording_shell.h"
#include "support/test_signer.h"
#include "system/prepare_job.h"
#include "update/client_update.h"
#include "update/manifest_decode.h"
#include "update/verified_manifest.h"
#include "update/verify_manifest.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::writeFile;

// What one call of the report callback carried. A null cause becomes nullopt, so a report without
// a cause differs from one whose cause has an empty text.
struct Report {
  std::string context, message;
  std::optional<std::string> cause;
  bool operator==(const Report&) const = default;
};

// Options for a client that accepts the local service: its root certificate is added and its
// intermediate key pinned. Tests that need a client of their own start from these.
HttpClientOptions clientOptions(const testing::DevService& service) {
  HttpClientOptions options;
  options.pinnedKeyHashes = {service.intermediatePin()};
  options.extraRootCertPem = service.rootPem();
  return options;
}

// A fixed manifest text on plain HTTP, for documents the local service would never serve.
class CannedManifest {
 public:
  // The constructor returns once the server is accepting requests, so a test can use base() at
  // once. The handler captures this, so the object has to stay where it was built; its mutex
  // member already rules out copying and moving.
  CannedManifest() {
    server_.Get("/api/v1/client/manifest", [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on the server's threads while serve() is called from the test's, so both
      // take the lock around the body.
      std::lock_guard lock(mutex_);
      res.set_content(body_, "application/json");
    });
    // Binding before the thread starts gives the port a value that base() can read without
    // waiting; the system picks a free one.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~CannedManifest() {
    // stop() makes the listening call return, and only then can the join finish. Destroying a
    // thread that is still joinable would end the process.
    server_.stop();
    thread_.join();
  }
  void serve(std::string body) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  std::string body_;
  int port_ = 0;
  std::thread thread_;
};

class ClientUpdate : public ::testing::Test {
 protected:
  // No sample client is published; each test publishes the files it needs or serves a document of
  // its own.
  testing::DevService service{{.publishSampleClient = false, .extraArgs = {}}};
  testing::FakePlatform fake;
  App app{fake.platform};
  testing::RecordingShell shell;
  HttpClient client{clientOptions(service)};
  std::mutex reportsMutex;
  std::vector<Report> reports;
  UpdateService updates{service.httpsBase(), client, service.publicKeyHex(),
                        [this](const std::string& context, const std::string& message, const Error* cause) {
                          // The lock allows for reports sent from another thread than the test's.
                          // The tests read the vector without it, after the call has returned.
                          std::lock_guard lock(reportsMutex);
                          reports.push_back({context, message,
                                             cause ? std::optional<std::string>(cause->text()) : std::nullopt});
                        }};
  testing::TempDir releases;
  fs::path game = fake.dir / "game";

  void SetUp() override {
    ASSERT_TRUE(service.ok()) << service.error();
    useSignerForTesting(service.publicKeyHex());  // for the steps that read the kept manifest again
    app.startup(&shell);  // the log goes to the fake application data folder
    writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));
    fs::create_directories(game);
  }

  std::string log() const { return readFile(launcherDataFolder(fake.folders) / "launcher.log"); }
  // Searches the whole log of the test, earlier calls included. Where a line must come from one
  // particular call, the test remembers the log's size and searches what follows.
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }

  // Publishes a client made of these files (path -> content) as the service's release.
  void publish(const std::map<std::string, std::string>& files, std::int64_t version = 0) {
    // The counter gives each release a folder of its own, so files from an earlier publish in the
    // same test cannot slip into the next.
    static int count = 0;
    fs::path dir = releases / ("client" + std::to_string(++count));
    fs::create_directories(dir);
    for (const auto& [path, content] : files) writeFile(dir / path, content);
    // publish answers with an error text, empty on success. A fatal assertion in a helper returns
    // from the helper alone, so the calling test would go on with the release that was there
    // before.
    ASSERT_EQ(service.publish(dir, version), "");
  }

  // A check of the published release: the download takes only what the manifest it verified lists.
  void verify() {
    auto checked = checkClientUpdate(fake.platform, &shell, updates);
    ASSERT_TRUE(checked) << checked.error().text();
    fake.registry.createdKeys.clear();  // the check keeps the accepted manifest's version there
  }

  // ASSERT macros need a void function, so this one uses EXPECT and returns an empty string on
  // failure, at which the caller's decoding then fails.
  std::string servedManifest() {
    HttpRequest request;
    request.url = service.httpsBase() + "/api/v1/client/manifest";
    auto response = client.fetch(request);
    EXPECT_TRUE(response) << response.error().text();
    return response ? response->body : std::string();
  }

  // The targets are kept as sent, query and percent-encoding included, in the order the service
  // recorded them.
  std::vector<std::string> requestedPaths() {
    std::vector<std::string> targets;
    for (const json& r : service.requests())
      if (r.value("endpoint", "") == "files") targets.push_back(r.value("target", ""));
    return targets;
  }
};

// A key of the test's own, for documents the local service cannot sign (it publishes no empty release).
using testing::TestSigner;

// The files of the signing tests hold the single letter x, so one digest serves all the expected
// manifests below.
const std::string kFileDigestX = sha256Hex("x");

// The signed bytes are the re-encoding of what the document says, whatever its text looks like: the
// service signs them, and the launcher rebuilds them byte for byte from the served document.
TEST_F(ClientUpdate, SignedBytesMatchWhatTheServiceSigns) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string signedBytes;
  };
  const Case cases[] = {
      {"escapes", {{"MTA/a&b.dll", "x"}, {"q\"\\\t<>\x7f.txt", "x"}},
       R"({"version":7,"files":[{"path":"MTA/a\u0026b.dll","sha256":")" + kFileDigestX +
           R"(","size":1},{"path":"q\"\\\t\u003c\u003e)" "\x7f" R"(.txt","sha256":")" + kFileDigestX + R"(","size":1}]})"},
      {"Cyrillic and U+2028", {{"Папка/файл\xE2\x80\xA8.txt", "x"}},
       R"({"version":7,"files":[{"path":"Папка/файл\u2028.txt","sha256":")" + kFileDigestX + R"(","size":1}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.files, 7);
    std::string served = servedManifest();
    auto decoded = decodeManifest(served, kManifestSigned);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(manifestSignedBytes(*decoded), c.signedBytes);
    // The signature is not part of the bytes it signs, so it is decoded in a separate pass with
    // its own member set.
    std::string signature = decodeManifest(served, kManifestSignature)->Signature;
    // The signature is tried as served and in capitals: the letter case of its hex digits must not
    // matter.
    for (const std::string& sig : {signature, [&] {
                                     std::string upper = signature;
                                     for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
                                     return upper;
                                   }()}) {
      // Two layers of result: an error means the signature or key could not be decoded, false
      // means they were decoded but do not fit the bytes. The first is ruled out before the second
      // is read.
      auto valid = verifyManifest(c.signedBytes, sig, service.publicKeyHex());
      ASSERT_TRUE(valid) << valid.error().text();
      EXPECT_TRUE(*valid);
    }
  }
}

TEST_F(ClientUpdate, ServedTextMattersOnlyThroughWhatItSays) {
  publish({{"MTA/a&b.dll", "x"}}, 3);
  std::string signature = decodeManifest(servedManifest(), kManifestSignature)->Signature;
  const std::string golden =
      R"({"version":3,"files":[{"path":"MTA/a\u0026b.dll","sha256":")" + kFileDigestX + R"(","size":1}]})";

  struct Case {
    const char* name;
    std::string document;
    bool valid;
  };
  const Case cases[] = {
      {"spaces, key order, escapes, letter case, extra and changed unsigned members",
       " {\n \"signature\" : \"" + signature + "\", \"extra\": {\"files\": [1]}, \"FILES\" : [ { \"size\" : 1, \"sha256\" : \"" +
           kFileDigestX + "\", \"Path\" : \"MT\\u0041\\/a&b.dll\", \"mode\": 9 } ], \"version\" : 3, "
           "\"total_files\": 99, \"archive_url\": \"https://elsewhere/a.zip\", \"archive_size\": 5 }",
       true},
      {"another version", "{\"signature\":\"" + signature + "\",\"version\":4,\"files\":[{\"path\":\"MTA/a&b.dll\",\"sha256\":\"" +
                              kFileDigestX + "\",\"size\":1}]}",
       false},
      {"a list turned into null", "{\"signature\":\"" + signature + "\",\"version\":3}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeManifest(c.document, kManifestSigned);
    ASSERT_TRUE(decoded) << decoded.error().text();
    if (c.valid) {
      EXPECT_EQ(manifestSignedBytes(*decoded), golden);
    }
    // The signature is checked against bytes rebuilt from the decoded document, not against the
    // text that was received, which is why layout cannot break it and a changed version does.
    auto valid = verifyManifest(manifestSignedBytes(*decoded), signature, service.publicKeyHex());
    ASSERT_TRUE(valid) << valid.error().text();
    EXPECT_EQ(*valid, c.valid);
  }
}

TEST_F(ClientUpdate, EveryFailedCheckFailsWithItsTextLogLineAndReport) {
  publish({{"a.txt", "x"}});
  std::string served = servedManifest();
  std::string signature = decodeManifest(served, kManifestSignature)->Signature;
  auto withSignature = [&](const std::string& sig) {
    json doc = json::parse(served);
    doc["signature"] = sig;
    return doc.dump();
  };
  CannedManifest canned;
  HttpClient plain{HttpClientOptions{}};
  UpdateService cannedService{canned.base(), plain, service.publicKeyHex(), updates.report};
  UpdateService nobody{"https://localhost:1", client, service.publicKeyHex(), updates.report};
  UpdateService badKey{service.httpsBase(), client, "xyz", updates.report};
  std::string noFolder = "папка игры не выбрана";

  struct Case {
    const char* name;
    std::function<void()> arrange;
    const UpdateService* via;
    std::string error;  // the beginning of the error text
    std::string logLine;
    std::optional<Report> report;
  };
  const Case cases[] = {
      {"no game folder", [&] { fs::remove(launcherDataFolder(fake.folders) / "launcher_config.json"); }, &updates,
       noFolder, "Ошибка 1 " + noFolder, Report{"check_update", "Не удалось получить папку игры", noFolder}},
      {"no response", [] {}, &nobody, "", "Ошибка 2 ", std::nullopt},
      {"body cut short", [&] { service.addFault({{"endpoint", "manifest"}, {"kind", "cut"}, {"bytes", 40}, {"count", 1}}); },
       &updates, "", "Ошибка 4 ", std::nullopt},
      {"connection lost before the first body byte",
       [&] { service.addFault({{"endpoint", "manifest"}, {"kind", "cut"}, {"bytes", 0}, {"count", 1}}); }, &updates, "",
       "Ошибка 4 ", std::nullopt},
      {"not JSON", [&] { service.addFault({{"endpoint", "manifest"}, {"kind", "not_json"}, {"count", 1}}); }, &updates,
       "неверный JSON", "Ошибка 5 неверный JSON", std::nullopt},
      {"404 without signature", [&] { service.addFault({{"endpoint", "manifest"}, {"kind", "status"}, {"status", 404}, {"count", 1}}); },
       &updates, "подпись отсутствует", "Ошибка: подпись отсутствует или неверный формат",
       Report{"check_update", "Подпись манифеста отсутствует", std::nullopt}},
      {"no signature", [&] { service.addFault({{"endpoint", "manifest"}, {"kind", "no_signature"}, {"count", 1}}); }, &updates,
       "подпись отсутствует", "Ошибка: подпись отсутствует или неверный формат",
       Report{"check_update", "Подпись манифеста отсутствует", std::nullopt}},
      {"signature not a string", [&] { canned.serve(R"({"version":1,"files":[],"signature":12})"); }, &cannedService,
       "подпись отсутствует", "Ошибка: подпись отсутствует или неверный формат",
       Report{"check_update", "Подпись манифеста отсутствует", std::nullopt}},
      {"signature of other bytes", [&] { service.addFault({{"endpoint", "manifest"}, {"kind", "bad_signature"}, {"count", 1}}); },
       &updates, "подпись манифеста недействительна", "Ошибка: подпись манифеста недействительна",
       Report{"check_update", "Недействительная подпись манифеста", std::nullopt}},
      {"signature of the wrong length", [&] { canned.serve(withSignature(signature.substr(0, 126))); }, &cannedService,
       "подпись манифеста недействительна", "Ошибка: подпись манифеста недействительна",
       Report{"check_update", "Недействительная подпись манифеста", std::nullopt}},
      {"signature of odd length", [&] { canned.serve(withSignature(signature.substr(1))); }, &cannedService,
       "ошибка декодирования ключа: нечётная длина", "Ошибка 7 ошибка декодирования ключа: ", std::nullopt},
      {"public key not hex", [] {}, &badKey, "ошибка декодирования ключа: ", "Ошибка 7 ошибка декодирования ключа: ",
       std::nullopt},
      {"unsigned member undecodable", [&] {
         json doc = json::parse(served);
         canned.serve(doc.dump().insert(1, "\"archive_size\":1.5,"));
       },
       &cannedService, "ожидается целое число", "Ошибка 3 ожидается целое число", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));
    reports.clear();
    c.arrange();
    std::size_t logBefore = log().size();
    auto checked = checkClientUpdate(fake.platform, &shell, *c.via);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().text().starts_with(c.error)) << checked.error().text();
    std::string logged = log().substr(logBefore);
    EXPECT_NE(logged.find(c.logLine), std::string::npos) << logged;
    if (c.via == &nobody) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].message, "Backend недоступен");
      EXPECT_EQ(reports[0].cause, checked.error().text());
      EXPECT_NE(logged.find("Ошибка 2 " + checked.error().text()), std::string::npos);
    } else if (c.report) {
      EXPECT_EQ(reports, std::vector<Report>{*c.report});
    } else {
      EXPECT_EQ(reports, std::vector<Report>{});
    }
    service.clearFaults();
  }
  // The manifest was never trusted, so nothing was removed or made in the game folder.
  EXPECT_TRUE(fs::is_empty(game));
}

TEST_F(ClientUpdate, CheckDownloadCheckBringsAnEmptyFolderToReady) {
  const std::map<std::string, std::string> client = {
      {"models/gta3.img", std::string(3000, 'g')},
      {"MTA/core.dll", "core"},
      {"MTA/coreconfig.xml", "<config/>"},
      {"MTA/config/runtime.xml", "never fetched"},
      {"mods/deathmatch/resources/r.lua", "lua"},
      {"MTA/my file.txt", "spaces"},
      {"a&b+c=d $@~.txt", "query"},
      {"Папка/файл.txt", "кириллица"},
  };
  publish(client);

  auto first = checkClientUpdate(fake.platform, &shell, updates);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Status, "update_available");
  EXPECT_EQ(first->Message, "Need update");
  EXPECT_EQ(first->TotalFiles, 8);
  EXPECT_FALSE(first->ArchiveURL.empty());
  std::vector<std::string> listed;
  for (const ClientFileInfo& f : first->Files) listed.push_back(f.Path);
  EXPECT_EQ(listed, (std::vector<std::string>{"MTA/core.dll", "MTA/coreconfig.xml", "MTA/my file.txt", "a&b+c=d $@~.txt",
                                              "models/gta3.img", "mods/deathmatch/resources/r.lua", "Папка/файл.txt"}));

  service.clearRequests();
  auto downloaded = downloadClientFiles(fake.platform, &shell, updates, first->Files);
  ASSERT_TRUE(downloaded) << downloaded.error().text();
  for (const auto& [path, content] : client) {
    if (path != "MTA/config/runtime.xml") {
      EXPECT_EQ(readFile(game / path), content) << path;
    }
  }
  auto targets = requestedPaths();
  EXPECT_EQ(targets.size(), 7u);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/v1/client/files?path=MTA%2Fmy%20file.txt"), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/v1/client/files?path=a%26b%2Bc%3Dd%20$@~.txt"),
            targets.end());

  auto second = checkClientUpdate(fake.platform, &shell, updates);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Status, "ok");
  EXPECT_EQ(second->Message, "Ready for game");
  EXPECT_EQ(toJson(*second).dump(), R"({"status":"ok","message":"Ready for game"})");

  // A changed file of the same size is fetched again; the player's configuration never is, unless gone.
  writeFile(game / "MTA/core.dll", "CORE");
  writeFile(game / "MTA/coreconfig.xml", "<config player='mine'/>");
  writeFile(game / "junk.txt", "stray");
  auto third = checkClientUpdate(fake.platform, &shell, updates);
  ASSERT_TRUE(third) << third.error().text();
  ASSERT_EQ(third->Files.size(), 1u);
  EXPECT_EQ(third->Files[0].Path, "MTA/core.dll");
  EXPECT_TRUE(logged("Хеш не совпадает для MTA/core.dll, будет перекачан"));
  EXPECT_FALSE(fs::exists(game / "junk.txt"));
  EXPECT_TRUE(logged("Удаляю лишний файл: " + (game / "junk.txt").string()));

  fs::remove(game / "MTA/coreconfig.xml");
  auto fourth = checkClientUpdate(fake.platform, &shell, updates);
  ASSERT_TRUE(fourth);
  ASSERT_EQ(fourth->Files.size(), 2u);
  EXPECT_EQ(fourth->Files[1].Path, "MTA/coreconfig.xml");

}

// A link in a listed file's place is not that file, even when what it points to has the listed bytes: the
// check fetches the file, and the download puts a real file in the link's place and leaves the other alone.
TEST_F(ClientUpdate, ALinkInAListedFilesPlaceIsFetchedAndReplacedNeverFollowed) {
  publish({{"MTA/core.dll", "core"}, {"models/gta3.img", "img"}});
  writeFile(game / "models/gta3.img", "img");
  testing::TempDir outside;
  writeFile(outside / "core.dll", "core");
  fs::create_directories(game / "MTA");
  fs::create_symlink(outside / "core.dll", game / "MTA/core.dll");

  auto checked = checkClientUpdate(fake.platform, &shell, updates);
  ASSERT_TRUE(checked) << checked.error().text();
  ASSERT_EQ(checked->Files.size(), 1u);
  EXPECT_EQ(checked->Files[0].Path, "MTA/core.dll");

  auto downloaded = downloadClientFiles(fake.platform, &shell, updates, checked->Files);
  ASSERT_TRUE(downloaded) << downloaded.error().text();
  EXPECT_FALSE(fs::is_symlink(game / "MTA/core.dll"));
  EXPECT_EQ(readFile(game / "MTA/core.dll"), "core");
  EXPECT_EQ(readFile(outside / "core.dll"), "core");
}

// A release the service has since replaced stays validly signed; served again, it is refused, and nothing is
// fetched or removed on its word.
TEST_F(ClientUpdate, AnOlderManifestThanOneAcceptedIsRefused) {
  // Both list the game's own archive: without it the download's finalization refuses the folder.
  const std::string gameArchive(3000, 'g');
  publish({{"MTA/core.dll", "old core"}, {"MTA/unsafe.dll", "since withdrawn"}, {"models/gta3.img", gameArchive}}, 5);
  const fs::path release = service.dataDir() / "release", older = releases / "release v5";
  fs::copy(release, older, fs::copy_options::recursive);
  publish({{"MTA/core.dll", "new core"}, {"models/gta3.img", gameArchive}}, 6);
  auto current = checkClientUpdate(fake.platform, &shell, updates);
  ASSERT_TRUE(current) << current.error().text();
  auto downloaded = downloadClientFiles(fake.platform, &shell, updates, current->Files);
  ASSERT_TRUE(downloaded) << downloaded.error().text();

  fs::remove_all(release);
  fs::copy(older, release, fs::copy_options::recursive);
  writeFile(game / "MTA/player notes.txt", "not listed by either");
  service.clearRequests();
  reports.clear();
  auto replayed = checkClientUpdate(fake.platform, &shell, updates);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().text(), "устаревший манифест: версия 5 ниже уже принятой 6");
  EXPECT_TRUE(logged("Ошибка: устаревший манифест: версия 5 ниже уже принятой 6"));
  EXPECT_EQ(reports, (std::vector<Report>{{"check_update", "Манифест отклонён", replayed.error().text()}}));
  EXPECT_TRUE(requestedPaths().empty());
  EXPECT_EQ(readFile(game / "MTA/core.dll"), "new core");
  EXPECT_EQ(readFile(game / "MTA/player notes.txt"), "not listed by either");
  EXPECT_FALSE(fs::exists(game / "MTA/unsafe.dll"));
}

// The archive's address and digest are not signed: a service can serve another archive with a digest that
// matches it. What it holds that differs from the signed list is removed before anything runs, and the
// per-file route then fetches the signed file.
TEST_F(ClientUpdate, AnArchiveFileThatDiffersFromTheSignedListNeverRuns) {
  std::map<std::string, std::string> client = {{"models/gta3.img", std::string(5000, 'g')},
                                               {"MTA/core.dll", "core"},
                                               {"redist/vcredist_x86.exe", "#!/bin/sh\necho signed installer\n"}};
  publish(client);
  const fs::path release = service.dataDir() / "release", signedRelease = releases / "signed";
  fs::copy(release, signedRelease, fs::copy_options::recursive);
  client["redist/vcredist_x86.exe"] = "#!/bin/sh\necho another one\n";
  publish(client);
  const std::string otherArchive = readFile(release / "client.zip");
  fs::remove_all(release);
  fs::copy(signedRelease, release, fs::copy_options::recursive);
  writeFile(release / "client.zip", otherArchive);
  // The manifest names the other archive's digest and size: they are not signed.
  json served = json::parse(readFile(release / "manifest.json"));
  served["archive_sha256"] = sha256Hex(otherArchive);
  served["archive_size"] = otherArchive.size();
  writeFile(release / "manifest.json", served.dump());

  useServiceForTesting(service.httpsBase(), clientOptions(service));  // the archive comes through the bound client
  std::vector<std::string> ran;  // what each installer, run from its copy in a job folder, held when it started
  fake.processes.script = [&](const platform::ProcessCommand& process) -> Result<platform::ProcessOutcome> {
    if (process.program.parent_path().parent_path() == fake.folders.adminOnly())
      ran.push_back(readFile(process.program));
    return platform::ProcessOutcome{};
  };
  // The system program runs the installers: here its steps on the same doubles.
  fake.processes.elevatedScript = [&](const std::vector<std::string>&) -> Result<platform::ElevatedOutcome> {
    auto prepared = prepareSystemSteps(fake.platform, deployedService(fake.platform.machine),
                                       lastVerifiedManifest(fake.platform), game.string());
    if (!prepared) return std::unexpected(prepared.error());
    return platform::ElevatedOutcome{};
  };
  auto check = checkClientUpdate(fake.platform, &shell, updates);
  ASSERT_TRUE(check) << check.error().text();
  ASSERT_EQ(check->ArchiveSHA256, sha256Hex(otherArchive));
  auto extracted = app.DownloadAndExtractArchive(check->ArchiveURL, check->ArchiveSHA256, check->ArchiveSize);
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().text(),
            "файлов архива, не совпавших с подписанным списком: 1; они удалены и будут скачаны по одному, "
            "финализация и установщики компонентов не запускались");
  EXPECT_FALSE(fs::exists(game / "redist/vcredist_x86.exe"));
  EXPECT_EQ(readFile(game / "MTA/core.dll"), "core");
  EXPECT_FALSE(fs::exists(fake.dir / "varnok-client.zip.download"));
  EXPECT_TRUE(fake.processes.started.empty());
  EXPECT_TRUE(fake.processes.elevated.empty());
  EXPECT_TRUE(logged("⚠️ Файл из архива не совпал с манифестом и удалён: " + (game / "redist/vcredist_x86.exe").string()));

  auto again = checkClientUpdate(fake.platform, &shell, updates);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_EQ(again->Files.size(), 1u);
  EXPECT_EQ(again->Files[0].Path, "redist/vcredist_x86.exe");
  ASSERT_TRUE(downloadClientFiles(fake.platform, &shell, updates, again->Files));
  EXPECT_EQ(readFile(game / "redist/vcredist_x86.exe"), "#!/bin/sh\necho signed installer\n");
  EXPECT_EQ(ran, std::vector<std::string>{"#!/bin/sh\necho signed installer\n"});
}

// Bytes that are not UTF-8 and unpaired surrogate escapes are signed as U+FFFD (the publisher cannot
// release such names, so the document is the test's own).
TEST_F(ClientUpdate, UnreadableTextIsSignedAsTheReplacementCharacter) {
  TestSigner signer;
  CannedManifest canned;
  HttpClient plain{HttpClientOptions{}};
  UpdateService own{canned.base(), plain, signer.publicKeyHex, updates.report};
  const std::string signedBytes =
      "{\"version\":1,\"files\":[{\"path\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD.bin\",\"sha256\":\"\",\"size\":1}]}";
  canned.serve("{\"version\":1,\"files\":[{\"path\":\"bad\xFF\\ud800.bin\",\"size\":1}],\"signature\":\"" +
               signer.signHex(signedBytes) + "\"}");
  auto answer = checkClientUpdate(fake.platform, &shell, own);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->Status, "update_available");
}

// "files": [] and no "files" are signed differently; either, once verified, answers "error" and leaves
// the game folder alone.
TEST_F(ClientUpdate, AVerifiedManifestWithoutFilesAnswersError) {
  TestSigner signer;
  CannedManifest canned;
  HttpClient plain{HttpClientOptions{}};
  UpdateService own{canned.base(), plain, signer.publicKeyHex, updates.report};
  writeFile(game / "junk.txt", "the player's");
  const std::string emptyList = R"({"version":2,"files":[]})", noList = R"({"version":2,"files":null})";

  for (const std::string& signedBytes : {emptyList, noList}) {
    SCOPED_TRACE(signedBytes);
    json doc = json::parse(signedBytes);
    if (doc["files"].is_null()) doc.erase("files");
    doc["signature"] = signer.signHex(signedBytes);
    canned.serve(doc.dump());
    auto answer = checkClientUpdate(fake.platform, &shell, own);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(toJson(*answer).dump(), R"({"status":"error","message":"Сервер не вернул список файлов. Обратитесь в поддержку."})");
    EXPECT_TRUE(logged("Манифест пустой — сервер не отдаёт список файлов"));

    // The other form's signature does not fit.
    doc["signature"] = signer.signHex(signedBytes == emptyList ? noList : emptyList);
    canned.serve(doc.dump());
    auto refused = checkClientUpdate(fake.platform, &shell, own);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "подпись манифеста недействительна");
  }
  EXPECT_EQ(readFile(game / "junk.txt"), "the player's");
  EXPECT_FALSE(logged("Удаляю лишний файл"));
}

// One at a time, the files after a failed one are never asked for.
TEST_F(ClientUpdate, AFileTheServiceKeepsRefusingEndsTheRunAfterThreeAttempts) {
  ASSERT_TRUE(app.SetDownloadThreads(1));
  publish({{"first.txt", "1"}, {"missing.txt", "2"}, {"third.txt", "3"}});
  verify();
  writeFile(game / "models/gta3.img", "g");
  service.addFault({{"endpoint", "files"}, {"kind", "status"}, {"status", 404}, {"path", "missing.txt"}});
  std::vector<ClientFileInfo> files = {
      {"first.txt", sha256Hex("1"), 1}, {"missing.txt", sha256Hex("2"), 1}, {"third.txt", sha256Hex("3"), 1}};

  auto started = std::chrono::steady_clock::now();
  auto run = downloadClientFiles(fake.platform, &shell, updates, files);
  auto took = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(run);
  const std::string attemptError = "сервер вернул ошибку 404 для missing.txt";
  EXPECT_EQ(run.error().text(), "файл missing.txt не скачан после 3 попыток: " + attemptError);
  ASSERT_NE(run.error().cause(), nullptr);
  EXPECT_EQ(run.error().cause()->text(), attemptError);
  EXPECT_GE(took, std::chrono::milliseconds(1500));  // waits of 500 ms and 1,000 ms between the attempts
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_TRUE(logged(fmt::format("⚠️ missing.txt: попытка {}/3 — {}", attempt, attemptError)));
  EXPECT_FALSE(logged("попытка 4/3"));
  EXPECT_TRUE(logged("Сервер вернул 404 для missing.txt"));
  EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"/api/v1/client/files?path=first.txt",
                                                        "/api/v1/client/files?path=missing.txt",
                                                        "/api/v1/client/files?path=missing.txt",
                                                        "/api/v1/client/files?path=missing.txt"}));
  EXPECT_EQ(readFile(game / "first.txt"), "1");
  EXPECT_FALSE(fs::exists(game / "third.txt"));
  EXPECT_FALSE(fs::exists(game / "missing.txt"));
  EXPECT_EQ(reports, (std::vector<Report>{{"download_files", "Не удалось скачать файл: missing.txt", run.error().text()}}));
  EXPECT_TRUE(fake.registry.createdKeys.empty());  // no finalisation
}

TEST_F(ClientUpdate, BrokenBodiesAndWrongContentAreRetried) {
  const std::string content(1000, 'c');
  publish({{"big.bin", content}});
  verify();
  writeFile(game / "models/gta3.img", "g");

  // The connection drops once, after 300 bytes or right after the response's head: a broken body either
  // way, and the next attempt starts the file afresh.
  for (int cut : {300, 0}) {
    SCOPED_TRACE(cut);
    std::size_t logBefore = log().size();
    service.addFault({{"endpoint", "files"}, {"kind", "cut"}, {"bytes", cut}, {"count", 1}});
    auto retried = downloadClientFiles(fake.platform, &shell, updates, {{"big.bin", sha256Hex(content), 1000}});
    ASSERT_TRUE(retried) << retried.error().text();
    EXPECT_EQ(readFile(game / "big.bin"), content);
    std::string attempts = log().substr(logBefore);
    EXPECT_NE(attempts.find("⚠️ big.bin: попытка 1/3 — ошибка скачивания big.bin"), std::string::npos) << attempts;
    EXPECT_EQ(attempts.find("Ошибка скачивания big.bin"), std::string::npos) << attempts;
    EXPECT_EQ(attempts.find("попытка 2/3"), std::string::npos) << attempts;
  }
}

// The records the caller passes only name files of the verified manifest: a digest, a size or a path of
// its own gets nothing written, not even the files of the list that do match.
TEST_F(ClientUpdate, RecordsThatDifferFromTheVerifiedManifestAreRefusedBeforeAnythingIsWritten) {
  const std::string core = "signed core";
  publish({{"MTA/core.dll", core}, {"models/gta3.img", "g"}});
  verify();
  writeFile(game / "models/gta3.img", "g");
  const ClientFileInfo listed{"MTA/core.dll", sha256Hex(core), static_cast<std::int64_t>(core.size())};
  const std::string refused = "скачивание отклонено: ";

  struct Case {
    const char* name;
    ClientFileInfo record;
    std::string error;
  };
  const Case cases[] = {
      {"no digest", {listed.Path, "", listed.Size}, "у файла MTA/core.dll нет хеша для проверки (\"\")"},
      {"the placeholder",
       {listed.Path, "placeholder", listed.Size},
       "у файла MTA/core.dll нет хеша для проверки (\"placeholder\")"},
      {"another digest",
       {listed.Path, sha256Hex("planted"), 7},
       "хеш файла MTA/core.dll не совпадает с проверенным манифестом"},
      {"a path the manifest does not list",
       {"MTA/version.dll", sha256Hex(core), listed.Size},
       "файла MTA/version.dll нет в проверенном манифесте"},
      {"a path that climbs out",
       {"../escape.dll", sha256Hex(core), listed.Size},
       "файла ../escape.dll нет в проверенном манифесте"},
      {"another size",
       {listed.Path, listed.SHA256, listed.Size + 1},
       "размер файла MTA/core.dll не совпадает с проверенным манифестом"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clearRequests();
    reports.clear();
    // The record comes after a matching one, which is not fetched either.
    auto run = downloadClientFiles(fake.platform, &shell, updates, {listed, c.record});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text(), refused + c.error);
    EXPECT_TRUE(logged("⚠️ " + refused + c.error));
    EXPECT_EQ(reports, (std::vector<Report>{{"download_files",
                                             "Скачивание отклонено: список файлов не совпал с проверенным манифестом",
                                             run.error().text()}}));
    EXPECT_TRUE(requestedPaths().empty());
    EXPECT_FALSE(fs::exists(game / "MTA/core.dll"));
    EXPECT_FALSE(fs::exists(game / "MTA/version.dll"));
    EXPECT_FALSE(fs::exists(game.parent_path() / "escape.dll"));
    EXPECT_TRUE(fake.registry.createdKeys.empty());  // no finalisation
  }

  // Without a verified manifest nothing is fetched at all.
  fs::remove(launcherDataFolder(fake.folders) / "verified_manifest.json");
  auto unverified = downloadClientFiles(fake.platform, &shell, updates, {listed});
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().text(), refused + "нет проверенного манифеста: сначала нужна проверка файлов клиента");
  EXPECT_TRUE(requestedPaths().empty());
}

// A download grows beside its place and replaces the file there only once its digest matches: bytes that
// fail their check leave the previous file byte for byte, or no file where there was none, and no partial.
TEST_F(ClientUpdate, BytesThatFailTheirCheckLeaveThePreviousFile) {
  const std::string large(9 << 20, 'n');  // large files take the delta and resume route
  publish({{"MTA/core.dll", "new core"}, {"MTA/new.dll", "new"}, {"models/gta3.img", large}});
  writeFile(game / "MTA/core.dll", "previous core");
  writeFile(game / "models/gta3.img", std::string(9 << 20, 'o'));
  const std::string before = readFile(game / "models/gta3.img");

  // The manifest signs digests of other bytes than those served, as a service that swapped the files would.
  for (const char* path : {"MTA/core.dll", "MTA/new.dll", "models/gta3.img"})
    service.addFault({{"endpoint", "manifest"}, {"kind", "wrong_digest"}, {"path", path}, {"count", 1}});
  for (const char* path : {"MTA/core.dll", "MTA/new.dll", "models/gta3.img"}) {
    SCOPED_TRACE(path);
    auto checked = checkClientUpdate(fake.platform, &shell, updates);
    ASSERT_TRUE(checked) << checked.error().text();
    auto listed = std::find_if(checked->Files.begin(), checked->Files.end(),
                               [&](const ClientFileInfo& f) { return f.Path == path; });
    ASSERT_NE(listed, checked->Files.end());
    auto run = downloadClientFiles(fake.platform, &shell, updates, {*listed});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text(),
              fmt::format("файл {0} не скачан после 3 попыток: файл {0} скачан с ошибкой (не совпадает хеш)", path));
  }
  EXPECT_EQ(readFile(game / "MTA/core.dll"), "previous core");
  EXPECT_FALSE(fs::exists(game / "MTA/new.dll"));
  EXPECT_TRUE(readFile(game / "models/gta3.img") == before);
  for (const auto& entry : fs::recursive_directory_iterator(game.parent_path()))
    EXPECT_FALSE(entry.path().string().ends_with("part")) << entry.path();
}

TEST_F(ClientUpdate, ProgressRunsAcrossFilesOfTheRun) {
  ASSERT_TRUE(app.SetDownloadThreads(1));  // so that the first file's end shows on its own
  const std::string a(1000, 'a'), b(1000, 'b');
  publish({{"a.bin", a}, {"b.bin", b}, {"MTA/logs/x.log", "runtime"}});
  verify();
  writeFile(game / "models/gta3.img", "g");

  auto run =
      downloadClientFiles(fake.platform, &shell, updates,
                          {{"MTA/logs/x.log", "", 7}, {"a.bin", sha256Hex(a), 1000}, {"b.bin", sha256Hex(b), 1000}});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(logged("skip runtime MTA file: MTA/logs/x.log"));

  std::vector<json> events = shell.progress();
  ASSERT_FALSE(events.empty());
  std::vector<std::int64_t> loaded;
  for (const json& e : events) {
    EXPECT_EQ(e.at("total").get<std::int64_t>(), 2000);  // the runtime file's size is not counted
    EXPECT_GE(e.at("speed").get<double>(), 0.0);
    loaded.push_back(e.at("loaded").get<std::int64_t>());
  }
  EXPECT_GT(loaded.front(), 0);  // nothing before the first byte
  EXPECT_TRUE(std::is_sorted(loaded.begin(), loaded.end()));
  EXPECT_NE(std::find(loaded.begin(), loaded.end(), 1000), loaded.end());
  EXPECT_EQ(loaded.back(), 2000);
}

// Several files at once end each file as fetching them one after another does: the same files on disk, the
// same error text and report, retries included; the page's count never goes back and ends at the total.
TEST_F(ClientUpdate, SeveralFilesAtOnceEndAsOneAfterAnother) {
  std::map<std::string, std::string> client;
  std::vector<ClientFileInfo> files;
  for (int i = 0; i < 24; ++i) {
    std::string path = fmt::format("data/f{:02}.bin", i), content(8000 + i, static_cast<char>('a' + i));
    client[path] = content;
    files.push_back({path, sha256Hex(content), static_cast<std::int64_t>(content.size())});
  }
  publish(client);
  std::int64_t total = 0;
  for (const auto& f : files) total += f.Size;
  // A client that gives up on a silent transfer soon (its speed is averaged over the last few seconds, so
  // a transfer that moved bytes ends some seconds into its stall), so that a stall ends the attempt.
  HttpClientOptions quick = clientOptions(service);
  quick.stallTimeout = std::chrono::seconds(1);
  HttpClient quickClient{quick};
  UpdateService quickUpdates{service.httpsBase(), quickClient, service.publicKeyHex(), updates.report};

  struct Case {
    std::string name;
    std::vector<json> faults;
    int wrongDigestOf = -1;       // this file's listed digest is not its content's
    std::string error;            // empty: the run succeeds
    std::string retriedWith;      // a log line of the retried attempt
  };
  const Case cases[] = {
      {"body cut", {{{"endpoint", "files"}, {"kind", "cut"}, {"bytes", 300}, {"count", 1}, {"path", "data/f07.bin"}}}, -1,
       "", "⚠️ data/f07.bin: попытка 1/3 — ошибка скачивания data/f07.bin"},
      {"stall mid-body",
       {{{"endpoint", "files"}, {"kind", "stall"}, {"seconds", 10}, {"bytes", 500}, {"count", 1}, {"path", "data/f11.bin"}}},
       -1, "", "⚠️ data/f11.bin: попытка 1/3 — ошибка скачивания data/f11.bin"},
      {"500 on one file", {{{"endpoint", "files"}, {"kind", "status"}, {"status", 500}, {"path", "data/f13.bin"}}}, -1,
       "файл data/f13.bin не скачан после 3 попыток: сервер вернул ошибку 500 для data/f13.bin",
       "⚠️ data/f13.bin: попытка 3/3 — сервер вернул ошибку 500 для data/f13.bin"},
      {"wrong digest", {}, 5,
       "файл data/f05.bin не скачан после 3 попыток: файл data/f05.bin скачан с ошибкой (не совпадает хеш)",
       "⚠️ data/f05.bin: попытка 3/3 — файл data/f05.bin скачан с ошибкой (не совпадает хеш)"},
      // Two files fail; the later one in the list may fail first, yet the earlier one is the run's error.
      {"two failures", {{{"endpoint", "files"}, {"kind", "status"}, {"status", 503}, {"path", "data/f06.bin"}}}, 2,
       "файл data/f02.bin не скачан после 3 попыток: файл data/f02.bin скачан с ошибкой (не совпадает хеш)", ""},
  };

  for (const Case& c : cases) {
    std::optional<std::string> sequentialError;
    std::vector<Report> sequentialReports;
    for (int threads : {1, 6}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " at once");
      fs::remove_all(game);
      fs::create_directories(game);
      // The manifest the download is held against signs another digest for that file.
      if (c.wrongDigestOf >= 0)
        service.addFault({{"endpoint", "manifest"},
                          {"kind", "wrong_digest"},
                          {"count", 1},
                          {"path", files[static_cast<std::size_t>(c.wrongDigestOf)].Path}});
      auto checked = checkClientUpdate(fake.platform, &shell, updates);
      ASSERT_TRUE(checked) << checked.error().text();
      const std::vector<ClientFileInfo> listed = checked->Files;
      ASSERT_EQ(listed.size(), files.size());
      writeFile(game / "models/gta3.img", "g");
      ASSERT_TRUE(app.SetDownloadThreads(threads));
      for (const json& fault : c.faults) service.addFault(fault);
      reports.clear();
      fake.registry.createdKeys.clear();
      const std::size_t logBefore = log().size(), eventsBefore = shell.progress().size();

      auto run = downloadClientFiles(fake.platform, &shell, quickUpdates, listed);
      service.clearFaults();
      std::string runLog = log().substr(logBefore);

      if (c.error.empty()) {
        ASSERT_TRUE(run) << run.error().text();
        for (const auto& f : files) EXPECT_EQ(readFile(game / f.Path), client[f.Path]) << f.Path;
      } else {
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().text(), c.error);
        // Every file before the failed one is in place; any after it is whole or not there at all.
        bool beforeFailure = true;
        for (const auto& f : listed) {
          if (run.error().text().find(f.Path) != std::string::npos) {
            beforeFailure = false;
          } else if (beforeFailure) {
            EXPECT_EQ(readFile(game / f.Path), client[f.Path]) << f.Path;
          } else if (fs::exists(game / f.Path) && f.SHA256 == sha256Hex(client[f.Path])) {
            EXPECT_EQ(readFile(game / f.Path), client[f.Path]) << f.Path;
          }
        }
        EXPECT_TRUE(fake.registry.createdKeys.empty());  // no finalisation
      }
      if (!c.retriedWith.empty()) {
        EXPECT_NE(runLog.find(c.retriedWith), std::string::npos) << runLog;
      }
      // A failed transfer leaves fewer running at once for the rest of the run; one at a time stays so.
      EXPECT_EQ(runLog.find("Одновременных загрузок теперь 3") != std::string::npos, threads == 6) << runLog;

      auto events = shell.progress();
      std::vector<std::int64_t> loaded;
      for (std::size_t i = eventsBefore; i < events.size(); ++i) {
        EXPECT_EQ(events[i].at("total").get<std::int64_t>(), total);
        loaded.push_back(events[i].at("loaded").get<std::int64_t>());
      }
      ASSERT_FALSE(loaded.empty());
      EXPECT_TRUE(std::is_sorted(loaded.begin(), loaded.end()));
      if (c.error.empty()) {
        EXPECT_EQ(loaded.back(), total);
      }

      std::optional<std::string> error = run ? std::nullopt : std::optional<std::string>(run.error().text());
      if (threads == 1) {
        sequentialError = error;
        sequentialReports = reports;
      } else {
        EXPECT_EQ(error, sequentialError);
        EXPECT_EQ(reports, sequentialReports);
      }
    }
  }
}

// Six at once keep six connections for the whole run: each file after the first six goes out on a
// connection a finished file left open, with no new handshake.
TEST_F(ClientUpdate, SeveralFilesAtOnceReuseTheirConnections) {
  std::map<std::string, std::string> client;
  std::vector<ClientFileInfo> files;
  for (int i = 0; i < 40; ++i) {
    std::string path = fmt::format("f{:02}.bin", i), content(2000, static_cast<char>('A' + i));
    client[path] = content;
    files.push_back({path, sha256Hex(content), 2000});
  }
  publish(client);
  verify();
  writeFile(game / "models/gta3.img", "g");
  for (int threads : {6, 3}) {
    SCOPED_TRACE(threads);
    ASSERT_TRUE(app.SetDownloadThreads(threads));
    HttpClient fresh{clientOptions(service)};  // no connection left from earlier requests
    UpdateService own{service.httpsBase(), fresh, service.publicKeyHex(), updates.report};
    std::int64_t before = service.tlsHandshakes();
    service.clearRequests();
    auto run = downloadClientFiles(fake.platform, &shell, own, files);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(requestedPaths().size(), files.size());
    EXPECT_LE(service.tlsHandshakes() - before, threads);
  }
}

// The check counts the bytes it has settled against the listed sizes (runtime files aside), whether a file
// was read or found missing; a cleanup with something to remove counts the files it removes.
TEST_F(ClientUpdate, CheckAndCleanupShowHowFarTheyAre) {
  const std::map<std::string, std::string> client = {
      {"models/gta3.img", std::string(3 << 20, 'g')},  // several reads of the digest
      {"MTA/core.dll", "core"},
      {"MTA/config/runtime.xml", "not the check's"},
  };
  publish(client);
  const std::string listed = std::to_string((3 << 20) + 4);

  ASSERT_TRUE(checkClientUpdate(fake.platform, &shell, updates));  // nothing there yet: every size settled unread
  auto missing = testing::stageCounts(shell.stages("checking"));
  EXPECT_EQ(missing.unit, "bytes");
  EXPECT_EQ(missing.first, "0/" + listed);
  EXPECT_EQ(missing.last, listed + "/" + listed);
  EXPECT_TRUE(missing.steady);
  EXPECT_TRUE(shell.stages("cleanup").empty()) << "nothing to remove, nothing to show";

  writeFile(game / "models/gta3.img", client.at("models/gta3.img"));
  writeFile(game / "MTA/core.dll", "CORE");
  for (const char* stray : {"junk.txt", "old/a.dll", "old/b.dll"}) writeFile(game / stray, "stray");
  const std::size_t before = shell.stages("checking").size();
  ASSERT_TRUE(checkClientUpdate(fake.platform, &shell, updates));
  auto all = shell.stages("checking");
  auto read = testing::stageCounts({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()});
  EXPECT_EQ(read.first, "0/" + listed);
  EXPECT_EQ(read.last, listed + "/" + listed);
  EXPECT_TRUE(read.steady);
  auto cleanup = testing::stageCounts(shell.stages("cleanup"));
  EXPECT_EQ(cleanup.unit, "files");
  EXPECT_EQ(cleanup.first, "0/3");
  EXPECT_EQ(cleanup.last, "3/3");
  EXPECT_TRUE(cleanup.steady);
}

}  // namespace
}  // namespace varnok

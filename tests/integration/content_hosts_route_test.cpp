// The per-file route and the launcher's own update taking their bytes from content hosts: the best host that
// works, the next one at the byte where one failed, the service's own endpoints last; a host that fails is
// dropped for the rest of the call and reported once.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "hosts/content_hosts.h"
#include "hosts/content_sources.h"
#include "integration/content_host_farm.h"
#include "integration/devservice_fixture.h"
#include "platform/platform.h"
#include "selfupdate/replace_launcher.h"
#include "service/http_client.h"
#include "service/update_service.h"
#include "settings/settings.h"
#include "support/recording_shell.h"
#include "update/client_update.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::HostKind;
using testing::writeFile;

const char* kindName(HostKind kind) {
  switch (kind) {
    case HostKind::Origin: return "origin";
    case HostKind::Edge: return "edge";
    case HostKind::Refused: return "refused";
    case HostKind::WrongBytes: return "wrong bytes";
    case HostKind::Stalled: return "stalled";
    case HostKind::Cut: return "cut after 16 KB";
    case HostKind::Slow: return "slow";
  }
  return "";
}

// A host over plain http whose every answer of the content tree breaks off right after the file's last
// byte: it names one byte more than it sends.
class OverlongHost {
 public:
  explicit OverlongHost(fs::path tree) : tree_(std::move(tree)) {
    server_.Get(R"(/files/([0-9a-f]{64}))", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = std::make_shared<std::string>(readFile(tree_ / "files" / req.matches[1].str()));
      res.set_content_provider(body->size() + 1, "application/octet-stream",
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= body->size()) return false;
                                 return sink.write(body->data() + offset, std::min(length, body->size() - offset));
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~OverlongHost() {
    server_.stop();
    thread_.join();
  }
  ContentHost host(std::int64_t priority) const {
    return {"http://127.0.0.1:" + std::to_string(port_) + "/", priority, ""};
  }

 private:
  fs::path tree_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct Report {
  std::string context, message, cause;
};

class ContentHostsRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.ok()) << service.error();
    useServiceForTesting(service.httpsBase(),
                         {.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
    useSignerForTesting(service.publicKeyHex());
    app.startup(&shell);  // the log goes to the fake application data folder
    writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));
    fs::create_directories(game);
  }

  // Publishes `files` (path -> content) as the release and checks it: the records to download.
  std::vector<ClientFileInfo> publishAndCheck(const std::map<std::string, std::string>& files) {
    static int count = 0;
    const fs::path dir = releases / ("client" + std::to_string(++count));
    for (const auto& [path, content] : files) writeFile(dir / path, content);
    EXPECT_EQ(service.publish(dir), "");
    auto checked = checkClientUpdate(fake.platform, &shell, handle({}));
    EXPECT_TRUE(checked) << checked.error().text();
    return checked ? checked->Files : std::vector<ClientFileInfo>{};
  }

  // Hosts of these kinds over the published tree, in this order of priority. The slow one stays below the launcher's floor speed while passing several TLS records of an answer
  // within the floor's window, so that some bytes come before it is dropped.
  testing::ContentHostFarm& startHosts(const std::vector<HostKind>& kinds) {
    farm = std::make_unique<testing::ContentHostFarm>(service.dataDir() / "content", kinds,
                                                      testing::ContentHostFarmOptions{.slowBytesPerSecond = 32 * 1024});
    EXPECT_TRUE(farm->ok()) << farm->error();
    return *farm;
  }

  UpdateService handle(std::vector<ContentHost> hosts) {
    return UpdateService{
        .baseURL = service.httpsBase(),
        .client = client,
        .signerPublicKeyHex = service.publicKeyHex(),
        .report = [this](const std::string& context, const std::string& message, const Error* cause) {
          std::lock_guard lock(reportsMutex);
          reports.push_back({context, message, cause ? cause->text() : ""});
        },
        .contentHosts = std::move(hosts),
        .contentClient = contentClient.get(),
    };
  }

  // The hosts reported dropped, in order, each by the base address its report starts with.
  std::vector<std::string> droppedHosts(const std::vector<ContentHost>& hosts) {
    std::lock_guard lock(reportsMutex);
    std::vector<std::string> dropped;
    for (const Report& report : reports) {
      EXPECT_EQ(report.context, kContentHostReport);
      EXPECT_EQ(report.message, "Сервер контента исключён из загрузки");
      auto host = std::find_if(hosts.begin(), hosts.end(),
                               [&](const ContentHost& h) { return report.cause.starts_with(h.url + ": "); });
      dropped.push_back(host == hosts.end() ? "?" + report.cause : host->url);
    }
    return dropped;
  }

  std::vector<std::string> serviceRequests(const std::string& endpoint) {
    std::vector<std::string> targets;
    for (const json& r : service.requests())
      if (r.value("endpoint", "") == endpoint) targets.push_back(r.value("target", ""));
    return targets;
  }

  std::string log() const { return readFile(launcherDataFolder(fake.folders) / "launcher.log"); }

  testing::DevService service{{.publishSampleClient = false}};
  testing::FakePlatform fake;
  App app{fake.platform};
  testing::RecordingShell shell;
  HttpClient client{{.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()}};
  std::unique_ptr<HttpClient> contentClient = createContentHostClient();
  std::mutex reportsMutex;
  std::vector<Report> reports;
  testing::TempDir releases;
  fs::path game = fake.dir / "game";
  std::unique_ptr<testing::ContentHostFarm> farm;
};

// Files of 40 KiB, each its own bytes: several pieces of an answer, more than a host that cuts connections
// after the first 16 KB lets through. The game's archive of models among them, which a finished install has.
std::map<std::string, std::string> clientFiles() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 8; ++i) {
    std::string content(40 * 1024, '\0');
    for (std::size_t b = 0; b < content.size(); ++b) content[b] = static_cast<char>((b * 7 + i * 13) % 251);
    files[i == 0 ? std::string("models/gta3.img") : "MTA/file" + std::to_string(i) + ".bin"] = content;
  }
  return files;
}

// The bytes each "Продолжаем с байта N" line of `lines` went on from, in order.
std::vector<std::int64_t> carriedOver(const std::string& lines) {
  const std::string mark = "Продолжаем с байта ";
  std::vector<std::int64_t> offsets;
  for (std::size_t at = lines.find(mark); at != std::string::npos; at = lines.find(mark, at + 1))
    offsets.push_back(std::stoll(lines.substr(at + mark.size())));
  return offsets;
}

// Each fault on the host asked first, an edge and the origin behind it: every file ends right from the
// others, the faulty host is reported once however many files met it, the service serves none of them, and
// where the faulty host had sent part of a file the next one went on from there. The page's count never
// passes the total: bytes a host sent wrong leave it.
TEST_F(ContentHostsRoute, AFaultyHostIsDroppedOnceAndEveryFileComesFromTheNext) {
  const auto files = clientFiles();
  const std::vector<ClientFileInfo> records = publishAndCheck(files);
  ASSERT_EQ(records.size(), files.size());
  std::int64_t total = 0;
  for (const ClientFileInfo& record : records) total += record.Size;
  struct Case {
    HostKind fault;
    // Whether part of a file may come from the faulty host before it fails: of a connection cut after
    // 16 KB the launcher reads what whole TLS records passed, and of a slow one what the server sent of
    // each file by then (it may send one file after another). Bytes that did not check are never gone on from.
    bool mayGoOn;
  };
  const Case cases[] = {{HostKind::Refused, false},
                        {HostKind::WrongBytes, false},
                        {HostKind::Stalled, false},
                        {HostKind::Cut, true},
                        {HostKind::Slow, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(kindName(c.fault));
    fs::remove_all(game);
    fs::create_directories(game);
    reports.clear();
    service.clearRequests();
    const std::size_t logBefore = log().size(), eventsBefore = shell.progress().size();
    testing::ContentHostFarm& hosts = startHosts({c.fault, HostKind::Edge, HostKind::Origin});
    ASSERT_TRUE(hosts.ok());

    auto downloaded = downloadClientFiles(fake.platform, &shell, handle(hosts.hosts()), records);
    ASSERT_TRUE(downloaded) << downloaded.error().text();
    for (const auto& [path, content] : files) EXPECT_EQ(readFile(game / path), content) << path;
    EXPECT_EQ(droppedHosts(hosts.hosts()), std::vector<std::string>{hosts.host(0).url});
    EXPECT_TRUE(serviceRequests("files").empty());
    const std::string lines = log().substr(logBefore);
    for (const auto& [path, content] : files)
      EXPECT_TRUE(lines.find(path + ": скачан с " + hosts.host(1).url) != std::string::npos ||
                  (c.mayGoOn && lines.find(path + ": скачан с " + hosts.host(0).url) != std::string::npos))
          << path << "\n" << lines;

    const std::vector<std::int64_t> offsets = carriedOver(lines);
    const bool wentOn = std::any_of(offsets.begin(), offsets.end(), [](std::int64_t at) { return at > 0; });
    if (!c.mayGoOn) {
      EXPECT_FALSE(wentOn) << lines;
    }
    // What the faulty host had sent was not fetched again: the edge served less than the files, headers and
    // all.
    if (wentOn) {
      EXPECT_LT(hosts.bytesServed(1), total);
    }
    EXPECT_EQ(hosts.bytesServed(2), 0);

    const std::vector<json> events = shell.progress();
    ASSERT_GT(events.size(), eventsBefore);
    for (std::size_t i = eventsBefore; i < events.size(); ++i) EXPECT_LE(events[i].at("loaded").get<std::int64_t>(), total);
    EXPECT_EQ(events.back().at("loaded").get<std::int64_t>(), total);
  }
}

// A host that sends part of a file and then stays below the floor is dropped within the floor's window, and
// the next host is asked for the rest only.
TEST_F(ContentHostsRoute, TheNextHostGoesOnAtTheByteWhereASlowOneWasDropped) {
  std::string content(512 * 1024, '\0');
  for (std::size_t b = 0; b < content.size(); ++b) content[b] = static_cast<char>((b * 31 + (b >> 10)) % 253);
  const std::vector<ClientFileInfo> records = publishAndCheck({{"models/gta3.img", content}});
  testing::ContentHostFarm& hosts = startHosts({HostKind::Slow, HostKind::Edge});
  ASSERT_TRUE(hosts.ok());
  const std::size_t logBefore = log().size();

  auto downloaded = downloadClientFiles(fake.platform, &shell, handle(hosts.hosts()), records);
  ASSERT_TRUE(downloaded) << downloaded.error().text();
  EXPECT_TRUE(readFile(game / "models/gta3.img") == content);
  EXPECT_EQ(droppedHosts(hosts.hosts()), std::vector<std::string>{hosts.host(0).url});
  const std::string lines = log().substr(logBefore);
  const std::vector<std::int64_t> offsets = carriedOver(lines);
  ASSERT_EQ(offsets.size(), 1u) << lines;
  EXPECT_GT(offsets[0], 0);
  EXPECT_LT(hosts.bytesServed(1), static_cast<std::int64_t>(content.size()) - offsets[0] + 4096);
  EXPECT_GE(hosts.bytesServed(1), static_cast<std::int64_t>(content.size()) - offsets[0]);
}

// A host's answer that breaks off after the file's last byte leaves the file whole in the sink: the next host,
// asked for the rest, answers that there is none, and the file is taken as it stands, that host kept.
TEST_F(ContentHostsRoute, AFileWholeBeforeItsHostFailedIsTakenAsItStands) {
  const std::string content = clientFiles().at("models/gta3.img");
  const std::vector<ClientFileInfo> records = publishAndCheck({{"models/gta3.img", content}});
  OverlongHost overlong(service.dataDir() / "content");
  testing::ContentHostFarm& farmed = startHosts({HostKind::Origin});
  ASSERT_TRUE(farmed.ok());
  const std::vector<ContentHost> hosts{overlong.host(1), farmed.host(0)};
  service.clearRequests();
  const std::size_t logBefore = log().size();

  auto downloaded = downloadClientFiles(fake.platform, &shell, handle(hosts), records);
  ASSERT_TRUE(downloaded) << downloaded.error().text();
  EXPECT_TRUE(readFile(game / "models/gta3.img") == content);
  EXPECT_EQ(droppedHosts(hosts), std::vector<std::string>{hosts[0].url});
  EXPECT_TRUE(serviceRequests("files").empty());
  EXPECT_EQ(carriedOver(log().substr(logBefore)), std::vector<std::int64_t>{static_cast<std::int64_t>(content.size())});
  EXPECT_LT(farmed.bytesServed(0), static_cast<std::int64_t>(content.size()));  // only its answer that none is left
}

// Small files are bound by round trips: while a host answers over HTTP/2 the run has many more of them on
// their way at once than the player's count, which stays the count for a host over HTTP/1.1.
TEST_F(ContentHostsRoute, ManyFilesGoOutAtOnceOnlyWhileAHostAnswersOverHttp2) {
  ASSERT_TRUE(app.SetDownloadThreads(1));
  std::map<std::string, std::string> files{{"models/gta3.img", "img"}};
  for (int i = 0; i < 40; ++i) files["MTA/small" + std::to_string(i) + ".txt"] = std::string(1000 + i, 's');
  const std::vector<ClientFileInfo> records = publishAndCheck(files);
  const struct {
    HostKind kind;
    bool widens;
  } cases[] = {{HostKind::Origin, true}, {HostKind::Edge, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(kindName(c.kind));
    fs::remove_all(game);
    fs::create_directories(game);
    const std::size_t logBefore = log().size();
    testing::ContentHostFarm& hosts = startHosts({c.kind});
    ASSERT_TRUE(hosts.ok());

    auto downloaded = downloadClientFiles(fake.platform, &shell, handle(hosts.hosts()), records);
    ASSERT_TRUE(downloaded) << downloaded.error().text();
    for (const auto& [path, content] : files) EXPECT_EQ(readFile(game / path), content) << path;
    const std::string lines = log().substr(logBefore);
    EXPECT_EQ(lines.find("Одновременных загрузок теперь 16: сервер контента отвечает по HTTP/2") != std::string::npos,
              c.widens)
        << lines;
  }
}

// With every host failing, the files come from the service's own endpoint, each asked of it once.
TEST_F(ContentHostsRoute, WithEveryHostFailingTheServiceServesTheFiles) {
  const auto files = clientFiles();
  const std::vector<ClientFileInfo> records = publishAndCheck(files);
  testing::ContentHostFarm& hosts = startHosts({HostKind::WrongBytes, HostKind::Refused, HostKind::Stalled});
  ASSERT_TRUE(hosts.ok());
  service.clearRequests();

  auto downloaded = downloadClientFiles(fake.platform, &shell, handle(hosts.hosts()), records);
  ASSERT_TRUE(downloaded) << downloaded.error().text();
  for (const auto& [path, content] : files) EXPECT_EQ(readFile(game / path), content) << path;
  std::vector<std::string> dropped = droppedHosts(hosts.hosts());
  std::sort(dropped.begin(), dropped.end());
  std::vector<std::string> expected;
  for (const ContentHost& host : hosts.hosts()) expected.push_back(host.url);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dropped, expected);
  EXPECT_EQ(serviceRequests("files").size(), files.size());
  EXPECT_NE(log().find("MTA/file1.bin: скачан с " + service.httpsBase()), std::string::npos);
}

// The launcher's own build, by its signed digest from the hosts of the list the service publishes, the
// service's download last. The fake's launcher lies in a folder the player cannot write, so the system
// program is asked to install what was staged: the test reads the staged build there.
TEST_F(ContentHostsRoute, TheLauncherComesFromTheHostsOfThePublishedList) {
  const std::string build = "#!/bin/sh\necho new build\n" + std::string(512 * 1024, 'l');
  ASSERT_EQ(service.admin("PUT", "/admin/launcher?version=1.0.4", build).status, 200);
  struct Case {
    const char* name;
    std::vector<HostKind> kinds;
    bool fromService;
    bool goesOn;  // a host sends part of the build, the next the rest
  };
  const Case cases[] = {
      {"a host with wrong bytes, then a good one", {HostKind::WrongBytes, HostKind::Origin}, false, false},
      {"a slow host, the rest from the next", {HostKind::Slow, HostKind::Edge}, false, true},
      {"no host that answers", {HostKind::Refused, HostKind::Stalled}, true, false},
  };
  std::size_t failing = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ContentHostFarm& hosts = startHosts(c.kinds);
    ASSERT_TRUE(hosts.ok());
    ASSERT_EQ(service.publishHosts(hosts.hostsJson()), "");
    failing += c.fromService ? c.kinds.size() : c.kinds.size() - 1;
    service.clearRequests();
    const std::size_t logBefore = log().size();
    std::optional<std::string> staged;
    fake.processes.elevated.clear();
    fake.processes.elevatedScript = [&](const std::vector<std::string>& words) -> Result<platform::ElevatedOutcome> {
      if (words.size() >= 3) staged = readFile(fs::path(words[2]) / kStagedExecutableName);
      return platform::ElevatedOutcome{.declined = false, .exitCode = 0, .output = {}};
    };

    auto updated = app.PerformLauncherUpdate();
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(staged, build);
    EXPECT_EQ(serviceRequests("content_hosts").size(), 1u);
    EXPECT_EQ(serviceRequests("launcher_download").size(), c.fromService ? 1u : 0u);
    EXPECT_NE(log().find("Обновление лаунчера 1.0.4 скачано с " +
                         (c.fromService ? service.httpsBase() : hosts.hosts().back().url)),
              std::string::npos);
    const std::vector<std::int64_t> offsets = carriedOver(log().substr(logBefore));
    EXPECT_EQ(std::any_of(offsets.begin(), offsets.end(), [](std::int64_t at) { return at > 0; }), c.goesOn);
  }
  // Each failing host was reported once, through the service's error reports.
  auto dropReports = [&] {
    std::size_t count = 0;
    for (const json& r : service.errorReports()) {
      json body = json::parse(r.value("body", "{}"), nullptr, false);
      if (body.is_object() && body.value("context", "") == kContentHostReport) ++count;
    }
    return count;
  };
  for (int i = 0; i < 100 && dropReports() < failing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(dropReports(), failing);
}

}  // namespace
}  // namespace varnok

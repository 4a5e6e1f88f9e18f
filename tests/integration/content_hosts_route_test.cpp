// The per-file route and the launcher's own update taking their bytes from content hosts: the best host that
// works, the next one at the byte where one failed, the service's own endpoints last; a host that fails is
// dropped for the rest of the call and reported once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "common/crypto.h"
#include "hosts/content_hosts.h"
#include "hosts/content_sources.h"
#include "integration/devservice_fixture.h"
#include "integration/static_server.h"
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
using testing::writeFile;

// A loopback port bound but never listened on: every connection to it is refused.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The content tree with every byte of its entries altered, names and sizes kept: a host that serves it
// answers every request with bytes that fail their digest.
void copyAltered(const fs::path& tree, const fs::path& copy) {
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = readFile(entry.path());
    for (char& c : bytes) c = static_cast<char>(c ^ 0x5a);
    writeFile(copy / fs::relative(entry.path(), tree), bytes);
  }
}

enum class Kind { Origin, Refused, WrongBytes };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Origin: return "origin";
    case Kind::Refused: return "refused";
    case Kind::WrongBytes: return "wrong bytes";
  }
  return "";
}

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

  // Hosts of these kinds over the published tree, in this order of priority.
  std::vector<ContentHost> startHosts(const std::vector<Kind>& kinds) {
    const fs::path tree = service.dataDir() / "content";
    const fs::path chain = fs::path(DEVSERVICE_DATA_DIR) / "tls";
    std::vector<ContentHost> hosts;
    for (Kind kind : kinds) {
      std::string base;
      switch (kind) {
        case Kind::Origin:
          servers.push_back(std::make_unique<testing::StaticServer>(tree, chain / "chain.pem", chain / "leaf.key"));
          base = servers.back()->base();
          break;
        case Kind::WrongBytes: {
          const fs::path copy = scratch / ("altered" + std::to_string(servers.size()));
          copyAltered(tree, copy);
          servers.push_back(std::make_unique<testing::StaticServer>(copy, chain / "chain.pem", chain / "leaf.key"));
          base = servers.back()->base();
          break;
        }
        case Kind::Refused:
          refusing.push_back(std::make_unique<RefusingPort>());
          base = "https://localhost:" + std::to_string(refusing.back()->port());
          break;
      }
      if (kind != Kind::Refused) {
        EXPECT_TRUE(servers.back()->ok()) << servers.back()->error();
      }
      hosts.push_back({base, static_cast<std::int64_t>(hosts.size() + 1), ""});
    }
    return hosts;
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
  testing::TempDir releases, scratch;
  fs::path game = fake.dir / "game";
  std::vector<std::unique_ptr<testing::StaticServer>> servers;
  std::vector<std::unique_ptr<RefusingPort>> refusing;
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

// Each faulty host first in line: every file ends right from the host behind it, the faulty one is reported
// once however many files met it, and the service serves none of them.
TEST_F(ContentHostsRoute, AFaultyHostIsDroppedOnceAndEveryFileComesFromTheNext) {
  const auto files = clientFiles();
  const std::vector<ClientFileInfo> records = publishAndCheck(files);
  ASSERT_EQ(records.size(), files.size());
  for (Kind fault : {Kind::Refused, Kind::WrongBytes}) {
    SCOPED_TRACE(kindName(fault));
    fs::remove_all(game);
    fs::create_directories(game);
    reports.clear();
    service.clearRequests();
    const std::size_t logBefore = log().size();
    const std::vector<ContentHost> hosts = startHosts({fault, Kind::Origin});

    auto downloaded = downloadClientFiles(fake.platform, &shell, handle(hosts), records);
    ASSERT_TRUE(downloaded) << downloaded.error().text();
    for (const auto& [path, content] : files) EXPECT_EQ(readFile(game / path), content) << path;
    EXPECT_EQ(droppedHosts(hosts), std::vector<std::string>{hosts[0].url});
    EXPECT_TRUE(serviceRequests("files").empty());
    const std::string lines = log().substr(logBefore);
    for (const auto& [path, content] : files)
      EXPECT_NE(lines.find(path + ": скачан с " + hosts[1].url), std::string::npos) << path << "\n" << lines;
  }
}

// With every host failing, the files come from the service's own endpoint, each asked of it once.
TEST_F(ContentHostsRoute, WithEveryHostFailingTheServiceServesTheFiles) {
  const auto files = clientFiles();
  const std::vector<ClientFileInfo> records = publishAndCheck(files);
  const std::vector<ContentHost> hosts = startHosts({Kind::WrongBytes, Kind::Refused});
  service.clearRequests();

  auto downloaded = downloadClientFiles(fake.platform, &shell, handle(hosts), records);
  ASSERT_TRUE(downloaded) << downloaded.error().text();
  for (const auto& [path, content] : files) EXPECT_EQ(readFile(game / path), content) << path;
  std::vector<std::string> dropped = droppedHosts(hosts);
  std::sort(dropped.begin(), dropped.end());
  std::vector<std::string> expected{hosts[0].url, hosts[1].url};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dropped, expected);
  EXPECT_EQ(serviceRequests("files").size(), files.size());
  EXPECT_NE(log().find("MTA/file1.bin: скачан с " + service.httpsBase()), std::string::npos);
}

// The launcher's own build, by its signed digest from the hosts of the list the service publishes, the
// service's download last. The fake's launcher lies in a folder the player cannot write, so the system
// program is asked to install what was staged: the test reads the staged build there.
TEST_F(ContentHostsRoute, TheLauncherComesFromTheHostsOfThePublishedList) {
  const std::string build = "#!/bin/sh\necho new build\n" + std::string(30 * 1024, 'l');
  ASSERT_EQ(service.admin("PUT", "/admin/launcher?version=1.0.4", build).status, 200);
  struct Case {
    const char* name;
    std::vector<Kind> kinds;
    std::size_t serviceDownloads;
  };
  const Case cases[] = {
      {"a host with wrong bytes, then a good one", {Kind::WrongBytes, Kind::Origin}, 0},
      {"no host that answers", {Kind::Refused}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ContentHost> hosts = startHosts(c.kinds);
    json listed = json::array();
    for (const ContentHost& host : hosts) listed.push_back({{"url", host.url}, {"priority", host.priority}});
    ASSERT_EQ(service.publishHosts(listed), "");
    service.clearRequests();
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
    EXPECT_EQ(serviceRequests("launcher_download").size(), c.serviceDownloads);
    EXPECT_NE(log().find("Обновление лаунчера 1.0.4 скачано с " +
                         (c.serviceDownloads ? service.httpsBase() : hosts.back().url)),
              std::string::npos);
  }
  // Each failing host was reported once, through the service's error reports.
  std::size_t dropped = 0;
  for (int i = 0; i < 100 && dropped < 2; ++i) {
    dropped = 0;
    for (const json& r : service.errorReports()) {
      json body = json::parse(r.value("body", "{}"), nullptr, false);
      if (body.is_object() && body.value("context", "") == kContentHostReport) ++dropped;
    }
    if (dropped < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(dropped, 2u);
}

}  // namespace
}  // namespace varnok

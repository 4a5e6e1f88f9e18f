// Two writing operations on one game folder at once, for real: a download the local service holds back,
// and a second download, a cleanup and a reset asked for meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/operation_table.h"
#include "integration/devservice_fixture.h"
#include "service/http_client.h"
#include "service/update_service.h"
#include "settings/settings.h"
#include "support/fake_platform.h"
#include "support/recording_shell.h"

namespace varnok::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(GameFolderWriters, ASecondWriterFailsAtOnceAndTheFirstCompletesIntact) {
  DevService service;
  ASSERT_TRUE(service.ok()) << service.error();
  useServiceForTesting(service.httpsBase(),
                       {.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
  FakePlatform fake;
  RecordingShell shell;
  App app(fake.platform);
  app.startup(&shell);
  const fs::path game = fake.dir / "game";
  fs::create_directories(game);
  writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));

  // The whole release, as a check of the empty folder lists it.
  useSignerForTesting(service.publicKeyHex());
  auto checked = callOperation(app, "CheckClientUpdate", json::array());
  ASSERT_TRUE(checked) << checked.error().text();
  json files = json::parse(*checked).at("files");
  ASSERT_FALSE(files.empty());

  // The first file's answer waits two seconds: the download holds the folder meanwhile.
  service.clearRequests();
  service.addFault({{"endpoint", "files"}, {"kind", "stall"}, {"seconds", 2}, {"count", 1}});
  std::atomic<bool> firstDone = false;
  Result<std::string> first = fail("not run");
  std::thread download([&] {
    first = callOperation(app, "DownloadClientFiles", json::array({files}));
    firstDone = true;
  });
  bool inside = false;
  for (int i = 0; i < 200 && !inside; ++i) {
    for (const json& r : service.requests()) inside = inside || r.value("endpoint", "") == "files";
    if (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!inside) {
    download.join();
    FAIL() << "the download never asked for a file: " << (first ? *first : first.error().text());
  }

  const std::string busy = "Папка игры занята: идёт загрузка файлов. Дождитесь окончания";
  for (const auto& [op, args] : std::vector<std::pair<std::string, json>>{
           {"DownloadClientFiles", json::array({files})},
           {"CleanupFiles", json::array({game.string(), json::array()})},
           {"ResetInstallOnceFiles", json::array()},
       }) {
    auto refused = callOperation(app, op, args);
    ASSERT_FALSE(refused) << op;
    EXPECT_EQ(refused.error().text(), busy) << op;
  }
  EXPECT_FALSE(firstDone) << "the refusals waited for the first download";
  download.join();
  ASSERT_TRUE(first) << first.error().text();

  // Nothing was corrupted: the folder is the release, byte for byte.
  for (const auto& entry : fs::recursive_directory_iterator(service.sampleClientDir())) {
    if (!entry.is_regular_file()) continue;
    auto relative = fs::relative(entry.path(), service.sampleClientDir());
    EXPECT_EQ(readFile(game / relative), readFile(entry.path())) << relative;
  }
}

}  // namespace
}  // namespace varnok::testing

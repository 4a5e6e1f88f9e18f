#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "integration/devservice_fixture.h"
#include "platform/platform.h"
#include "service/http_client.h"
#include "support/recording_shell.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::writeFile;

struct LauncherUpdate : ::testing::Test {
  testing::DevService service{{.publishSampleClient = false}};
  testing::FakePlatform fake;
  App app{fake.platform};

  void SetUp() override {
    ASSERT_TRUE(service.ok()) << service.error();
    useServiceForTesting(service.httpsBase(), {.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
  }

  void serve(const std::string& version, const std::string& executable) {
    auto reply = service.admin("PUT", "/admin/launcher?version=" + version, executable);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
  }
};

TEST_F(LauncherUpdate, CheckComparesVersionTextsExactly) {
  struct Case {
    std::string served, status, message;
  };
  const Case cases[] = {
      {"1.0.3", "ok", "Лаунчер актуален"},
      {"1.0.4", "update_available", "Доступна новая версия лаунчера: 1.0.4"},
      {"1.0.2", "update_available", "Доступна новая версия лаунчера: 1.0.2"},  // older counts too
      {"1.0.3%20", "update_available", "Доступна новая версия лаунчера: 1.0.3 "},
      {"V1.0.3", "update_available", "Доступна новая версия лаунчера: V1.0.3"},
  };
  serve("1.0.3", "#!/bin/sh\n");
  for (const Case& c : cases) {
    serve(c.served, "");
    auto result = app.CheckLauncherUpdate();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->Status, c.status) << c.served;
    EXPECT_EQ(result->Message, c.message) << c.served;
    EXPECT_TRUE(result->Files.empty());
  }
}

TEST_F(LauncherUpdate, CheckFailsOnAnAnswerThatIsNotJson) {
  service.addFault({{"endpoint", "launcher_version"}, {"kind", "not_json"}, {"status", 502}, {"count", 1}});
  EXPECT_FALSE(app.CheckLauncherUpdate());
  useServiceForTesting("https://localhost:1", {.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
  auto result = app.CheckLauncherUpdate();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "не удалось проверить обновления лаунчера");
}

// The real thing: a copy of a small program, installed in a folder with blanks in its path, runs the
// self-update against the service and quits; the script replaces it with the served build and starts that.
struct SelfReplacement : LauncherUpdate {
  fs::path installed = fake.dir / "Program Files" / "Varnok Launcher" / "VarnokLauncher";
  fs::path tempFolder = fake.dir / "temp folder";
  fs::path marker = fake.dir / "restarted.txt";
  std::string original;

  void SetUp() override {
    LauncherUpdate::SetUp();
    fs::create_directories(installed.parent_path());
    fs::create_directories(tempFolder);
    fs::copy_file(SELFUPDATE_PROBE_BIN, installed);
    original = readFile(installed);
    writeFile(fake.dir / "root.pem", service.rootPem());
  }

  platform::ProcessOutcome runInstalled() {
    std::vector<std::string> env = platform::systemPlatform().processes.environment();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("TMPDIR=") || e.starts_with("APPDATA="); });
    env.push_back("TMPDIR=" + tempFolder.string());
    env.push_back("APPDATA=" + (fake.dir / "appdata").string());
    auto outcome = platform::systemPlatform().processes.runAndWait(
        {.program = installed, .args = {service.httpsBase(), service.intermediatePin(), (fake.dir / "root.pem").string()}, .env = env});
    EXPECT_TRUE(outcome) << outcome.error().text();
    return outcome ? *outcome : platform::ProcessOutcome{-1, ""};
  }

  bool tempFolderEmpty() { return fs::is_empty(tempFolder); }
};

TEST_F(SelfReplacement, ReplacesTheRunningProgramAndStartsTheServedOne) {
  const std::string served = "#!/bin/sh\necho \"served build started as $0\" > '" + marker.string() + "'\n";
  serve("1.0.4", served);
  auto outcome = runInstalled();
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  // The served build creates the marker before it writes the line: wait for the whole line.
  auto restarted = [&] { return fs::exists(marker) && readFile(marker).ends_with('\n') && tempFolderEmpty(); };
  for (int i = 0; i < 200 && !restarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readFile(marker), "served build started as " + installed.string() + "\n");
  EXPECT_EQ(readFile(installed), served);
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(SelfReplacement, DownloadThatDoesNotVerifyReplacesAndStartsNothing) {
  struct Case {
    int status;
    std::string error;
  };
  const Case cases[] = {
      {200, "контрольная сумма обновления лаунчера не совпала"},  // another body than the one announced
      {404, "обновление лаунчера не скачалось: сервер вернул 404"},
  };
  serve("1.0.4", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  for (const Case& c : cases) {
    service.addFault({{"endpoint", "launcher_download"}, {"kind", "status"}, {"status", c.status}, {"count", 1}});
    auto outcome = runInstalled();
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_NE(outcome.output.find(c.error), std::string::npos) << outcome.output;
    EXPECT_EQ(readFile(installed), original);
    EXPECT_FALSE(fs::exists(tempFolder / "launcher_update.sh"));
    // What was downloaded stays until the next attempt, and may not run.
    fs::perms rights = fs::status(tempFolder / "varnop-launcher-update.exe").permissions();
    EXPECT_EQ(rights & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec), fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LauncherUpdate, UnverifiedDownloadIsReportedAndNothingStarts) {
  testing::RecordingShell shell;
  app.startup(&shell);
  fs::create_directories(fake.folders.temp());
  serve("1.0.4", "#!/bin/sh\n");
  service.addFault({{"endpoint", "launcher_download"}, {"kind", "status"}, {"status", 200}, {"count", 1}});
  auto result = app.PerformLauncherUpdate();
  ASSERT_FALSE(result);
  EXPECT_TRUE(fake.processes.started.empty());
  EXPECT_FALSE(shell.quitAsked);
  json report;
  for (int i = 0; i < 100 && report.is_null(); ++i) {
    for (const json& r : service.errorReports()) {
      json body = json::parse(r.value("body", "{}"), nullptr, false);
      if (body.is_object() && body.value("message", "") == "Обновление лаунчера не прошло проверку") report = body;
    }
    if (report.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report.value("context", ""), "launcher_update");
  EXPECT_EQ(report.value("details", ""), result.error().text());
}

}  // namespace
}  // namespace varnok

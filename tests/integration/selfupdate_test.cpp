/*
 * Tests the launcher's self-update against a local DevService on two levels. LauncherUpdate calls
 * App in the test process with a fake platform, to check how version documents are judged and
 * reported. SelfReplacement installs a probe program in a temporary folder and lets it be replaced
 * for real. In both, SetUp points the client and the signature check at the service, a build is
 * published, a fault or a swapped file may spoil it, and only then does the update run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "integration/devservice_fixture.h"
#include "platform/platform.h"
#include "service/http_client.h"
#include "update/update_service.h"
#include "support/recording_shell.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::writeFile;

// The service belongs to the test and not to the suite, so serial numbers and error reports start
// afresh each time. `app` refers to `fake`, which therefore has to be declared before it.
struct LauncherUpdate : ::testing::Test {
  testing::DevService service{{.publishSampleClient = false}};
  testing::FakePlatform fake;
  App app{fake.platform};

  void SetUp() override {
    ASSERT_TRUE(service.ok()) << service.error();
    useServiceForTesting(service.httpsBase(), {.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
    // Makes the service's own key the one that version documents must be signed with; the
    // "other_key" fault departs from it.
    useSignerForTesting(service.publicKeyHex());
  }

  // Publishes a build: the service signs its version document with the next serial.
  void serve(const std::string& version, const std::string& executable) {
    // The version goes into the query as it stands, so callers encode it themselves: "1.0.3%20"
    // publishes "1.0.3 " with a trailing blank.
    auto reply = service.admin("PUT", "/admin/launcher?version=" + version, executable);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
  }

  // The served executable changed behind the signed document's back, keeping its size.
  void replaceServedExecutable(std::string content) {
    fs::path served = service.dataDir() / "launcher" / "VarnokLauncher.exe";
    // Cut or padded to the old size, so a size check still passes and only the digest can tell the
    // difference. Over a ten-byte build, "#!/bin/bash" becomes "#!/bin/bas".
    content.resize(fs::file_size(served), '#');
    writeFile(served, content);
  }

  // The error reports the service received with this message.
  std::vector<json> reportsOf(const std::string& message, std::size_t atLeast) {
    // Polls for up to 100 * 50 ms = 5 s, since reports arrive in the background. It returns
    // whatever was found by then, so callers must check the number.
    std::vector<json> found;
    for (int i = 0; i < 100; ++i) {
      found.clear();
      for (const json& r : service.errorReports()) {
        // Parses without exceptions: a malformed body gives a value that is not an object and is
        // passed over.
        json body = json::parse(r.value("body", "{}"), nullptr, false);
        if (body.is_object() && body.value("message", "") == message) found.push_back(body);
      }
      if (found.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }
};

TEST_F(LauncherUpdate, CheckComparesVersionTextsExactly) {
  struct Case {
    std::string served, status, message;
  };
  // Any difference in the text counts as an update, with no ordering of versions: an older number,
  // a trailing blank or another letter will do. The only text that counts as current is "1.0.3".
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

// A document that is not signed by the project, or older than one already accepted, counts as no update:
// the launcher stays as it is, says why, and reports it once.
TEST_F(LauncherUpdate, FaultyDocumentsCountAsNoUpdate) {
  serve("1.0.4", "#!/bin/sh\n");
  // Accepting this document makes serial 1 the lowest the launcher will take from now on, which
  // the "old_serial" case depends on.
  ASSERT_EQ(app.CheckLauncherUpdate()->Status, "update_available");
  struct Case {
    std::string kind, message;
  };
  const Case cases[] = {
      {"no_signature", "Лаунчер не обновлён: документ версии лаунчера не подписан"},
      {"bad_signature", "Лаунчер не обновлён: подпись документа версии лаунчера недействительна"},
      {"other_key", "Лаунчер не обновлён: подпись документа версии лаунчера недействительна"},
      {"old_serial", "Лаунчер не обновлён: устаревший документ версии лаунчера: серийный номер 0 ниже уже принятого 1"},
  };
  for (const Case& c : cases) {
    // Set for one answer only, so each check meets its own fault and the next one starts clean.
    service.addFault({{"endpoint", "launcher_version"}, {"kind", c.kind}, {"count", 1}});
    auto result = app.CheckLauncherUpdate();
    ASSERT_TRUE(result) << c.kind << ": " << result.error().text();
    // A rejected document is not an error to the caller: the call succeeds with "ok", and the
    // reason is in the message.
    EXPECT_EQ(result->Status, "ok") << c.kind;
    EXPECT_EQ(result->Message, c.message) << c.kind;
  }
  auto reports = reportsOf("Документ версии лаунчера отклонён", std::size(cases));
  ASSERT_EQ(reports.size(), std::size(cases));
  // Each report is sent on a thread of its own, so they may arrive in any order.
  std::multiset<std::string> reported, expected;
  for (const json& r : reports) {
    EXPECT_EQ(r.value("context", ""), "launcher_update");
    // The user's text is this prefix plus the report's details. A multiset is needed because two
    // of the cases share one text, which a set would merge.
    reported.insert("Лаунчер не обновлён: " + r.value("details", ""));
  }
  for (const Case& c : cases) expected.insert(c.message);
  EXPECT_EQ(reported, expected);
  // Publishing goes on: an older version under a higher serial is an update like any other.
  serve("1.0.2", "#!/bin/sh\n");
  EXPECT_EQ(app.CheckLauncherUpdate()->Message, "Доступна новая версия лаунчера: 1.0.2");
}

TEST_F(LauncherUpdate, CheckFailsOnAnAnswerThatIsNotJson) {
  // An answer that cannot be read at all is an error, unlike a readable document that is rejected.
  service.addFault({{"endpoint", "launcher_version"}, {"kind", "not_json"}, {"status", 502}, {"count", 1}});
  EXPECT_FALSE(app.CheckLauncherUpdate());
  // Port 1 stands for a service that cannot be reached. The user gets a general text without the
  // connection's details.
  useServiceForTesting("https://localhost:1", {.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
  auto result = app.CheckLauncherUpdate();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "не удалось проверить обновления лаунчера");
}

// The real thing: a copy of a small program, installed in a folder with blanks in its path, runs the
// self-update against the service and quits; the script replaces it with the served build and starts that.
struct SelfReplacement : LauncherUpdate {
  // The blanks in this path and in the temp folder's would break a replacement script that did not
  // quote them.
  fs::path installed = fake.dir / "Program Files" / "Varnok Launcher" / "VarnokLauncher";
  fs::path tempFolder = fake.dir / "temp folder";
  fs::path marker = fake.dir / "restarted.txt";
  std::string original;

  void SetUp() override {
    LauncherUpdate::SetUp();
    fs::create_directories(installed.parent_path());
    fs::create_directories(tempFolder);
    // A copy, because a successful update overwrites the installed file.
    fs::copy_file(SELFUPDATE_PROBE_BIN, installed);
    original = readFile(installed);
    writeFile(fake.dir / "root.pem", service.rootPem());
  }

  platform::ProcessOutcome runInstalled() {
    std::vector<std::string> env = platform::systemPlatform().processes.environment();
    // Old values are taken out before the new ones are added; with a name listed twice, it would
    // be unclear which one counts.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("TMPDIR=") || e.starts_with("APPDATA="); });
    // Sends the download and the script to a folder the tests can look into, apart from the
    // system's own.
    env.push_back("TMPDIR=" + tempFolder.string());
    env.push_back("APPDATA=" + (fake.dir / "appdata").string());
    auto outcome = platform::systemPlatform().processes.runAndWait(
        {.program = installed,
         .args = {service.httpsBase(), service.intermediatePin(), (fake.dir / "root.pem").string(), service.publicKeyHex()},
         .env = env});
    EXPECT_TRUE(outcome) << outcome.error().text();
    // If the program could not be started, -1 matches neither of the exit codes the tests expect.
    return outcome ? *outcome : platform::ProcessOutcome{-1, ""};
  }

  bool tempFolderEmpty() { return fs::is_empty(tempFolder); }
};

TEST_F(SelfReplacement, ReplacesTheRunningProgramAndStartsTheServedOne) {
  // The served build is a script that writes down its own path, which proves that it was started,
  // and from the installed place.
  const std::string served = "#!/bin/sh\necho \"served build started as $0\" > '" + marker.string() + "'\n";
  serve("1.0.4", served);
  auto outcome = runInstalled();
  // Exit code 0 says only that the script was started and the shell asked to quit. The replacement
  // itself goes on after the probe has ended, hence the polling below.
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  // The served build creates the marker before it writes the line: wait for the whole line.
  auto restarted = [&] { return fs::exists(marker) && readFile(marker).ends_with('\n') && tempFolderEmpty(); };
  for (int i = 0; i < 200 && !restarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readFile(marker), "served build started as " + installed.string() + "\n");
  EXPECT_EQ(readFile(installed), served);
  // Both the download and the script have to be gone once the update is done.
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(SelfReplacement, WhatDoesNotVerifyReplacesAndStartsNothingAndIsNotKept) {
  struct Case {
    std::string name;
    json fault;               // null: none
    bool servedReplaced;      // the executable differs from the signed digest
    std::string error;
  };
  // The first case fails on the digest, the second on the download's status. In the third the
  // signed size is smaller than the file, and in the last two the document itself is rejected.
  const Case cases[] = {
      {"other content", nullptr, true,
       "обновление лаунчера не прошло проверку: контрольная сумма не совпала"},
      {"not found", {{"endpoint", "launcher_download"}, {"kind", "status"}, {"status", 404}, {"count", 1}}, false,
       "обновление лаунчера не скачалось: сервер вернул 404"},
      {"larger than signed", {{"endpoint", "launcher_version"}, {"kind", "undersized"}, {"count", 1}}, false,
       "обновление лаунчера больше подписанного размера"},
      {"unsigned", {{"endpoint", "launcher_version"}, {"kind", "no_signature"}, {"count", 1}}, false,
       "документ версии лаунчера не подписан"},
      {"another key", {{"endpoint", "launcher_version"}, {"kind", "other_key"}, {"count", 1}}, false,
       "подпись документа версии лаунчера недействительна"},
  };
  const std::string build = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
  for (const Case& c : cases) {
    // Published again for each case, which also puts back the executable that the first case
    // swapped.
    serve("1.0.4", build);
    if (c.servedReplaced) replaceServedExecutable("#!/bin/sh\necho not the signed build\n");
    if (!c.fault.is_null()) service.addFault(c.fault);
    auto outcome = runInstalled();
    // The probe exits with 1 when the update returned an error; 2 and 3 have other meanings there,
    // so the exact code is compared.
    EXPECT_EQ(outcome.exitCode, 1) << c.name << ": " << outcome.output;
    EXPECT_NE(outcome.output.find(c.error), std::string::npos) << c.name << ": " << outcome.output;
    EXPECT_EQ(readFile(installed), original) << c.name;
    EXPECT_FALSE(fs::exists(tempFolder / "launcher_update.sh")) << c.name;
    EXPECT_FALSE(fs::exists(tempFolder / "varnop-launcher-update.exe")) << c.name;
  }
  // Every build served here would create the marker when started, so one look after the loop
  // covers all the cases.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LauncherUpdate, UnverifiedDownloadIsReportedAndNothingStarts) {
  testing::RecordingShell shell;
  app.startup(&shell);
  fs::create_directories(fake.folders.temp());
  serve("1.0.4", "#!/bin/sh\n");
  replaceServedExecutable("#!/bin/bash");
  auto result = app.PerformLauncherUpdate();
  ASSERT_FALSE(result);
  // The fake platform records what would be started, so an empty list means the script was never
  // run.
  EXPECT_TRUE(fake.processes.started.empty());
  EXPECT_FALSE(shell.quitAsked);
  auto reports = reportsOf("Обновление лаунчера не прошло проверку", 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("context", ""), "launcher_update");
  // The report and the caller get the same text, so what a user quotes can be found among the
  // reports.
  EXPECT_EQ(reports[0].value("details", ""), result.error().text());
}

}  // namespace
}  // namespace varnok

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "config/version.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/highest_accepted.h"
#include "integration/devservice_fixture.h"
#include "platform/platform.h"
#include "selfupdate/replace_launcher.h"
#include "selfupdate/version_document.h"
#include "service/http_client.h"
#include "service/update_service.h"
#include "settings/settings.h"
#include "support/recording_shell.h"
#include "support/test_signer.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::writeFile;

struct LauncherUpdate : ::testing::Test {
  // The order of these members matters: app is built from fake.platform, so fake has to stand
  // above it, and it also outlives app because members are destroyed in reverse.
  testing::DevService service{{.publishSampleClient = false}};
  testing::FakePlatform fake;
  App app{fake.platform};

  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
    // against a service that did not start.
    ASSERT_TRUE(service.ok()) << service.error();
    useServiceForTesting(service.httpsBase(),
                         {.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
    useSignerForTesting(service.publicKeyHex());
  }

  // Publishes a build: the service signs its version document with the next serial.
  void serve(const std::string& version, const std::string& executable) {
    // The version goes into the query as it is, so a caller has to escape it: "1.0.3%20" is
    // published as "1.0.3 " with a blank at its end.
    auto reply = service.admin("PUT", "/admin/launcher?version=" + version, executable);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
  }

  // The served executable changed behind the signed document's back, keeping its size.
  void replaceServedExecutable(std::string content) {
    fs::path served = service.dataDir() / "launcher" / "VarnokLauncher.exe";
    // The signed document states a size as well as a checksum. Cutting or padding with '#' to the
    // old length leaves the checksum as the one thing that can tell the files apart.
    content.resize(fs::file_size(served), '#');
    writeFile(served, content);
  }

  // The error reports the service received with this message.
  std::vector<json> reportsOf(const std::string& message, std::size_t atLeast) {
    std::vector<json> found;
    // Reports arrive in the background, so this looks up to 100 times, 50 ms apart. On time-out it
    // returns what came, and the caller's own size check fails instead of the test hanging. The
    // list is emptied each round, or reports seen before would be counted twice.
    for (int i = 0; i < 100; ++i) {
      found.clear();
      for (const json& r : service.errorReports()) {
        // With exceptions off, a body that does not parse becomes a discarded value, which is no
        // object and is passed over.
        json body = json::parse(r.value("body", "{}"), nullptr, false);
        if (body.is_object() && body.value("message", "") == message) found.push_back(body);
      }
      if (found.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }
};

// The rows rest on the running version being 1.0.3: a text that differs from it in a blank or a
// letter is an update, and no order between versions is worked out. A change of the launcher's
// version needs new rows.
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
    // Each publishing raises the serial, so 1.0.2 served after 1.0.4 is not refused as outdated:
    // that rule looks at serials, not at version numbers.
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
  // This check accepts serial 1 and leaves it on record, which the old_serial row needs: its
  // document carries 0 and is refused for being below 1.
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
    service.addFault({{"endpoint", "launcher_version"}, {"kind", c.kind}, {"count", 1}});
    auto result = app.CheckLauncherUpdate();
    // A refused document is still a successful check with status "ok" and the reason in the
    // message; an error result is kept for an answer that could not be had or read.
    ASSERT_TRUE(result) << c.kind << ": " << result.error().text();
    EXPECT_EQ(result->Status, "ok") << c.kind;
    EXPECT_EQ(result->Message, c.message) << c.kind;
  }
  auto reports = reportsOf("Документ версии лаунчера отклонён", std::size(cases));
  ASSERT_EQ(reports.size(), std::size(cases));
  // Each report is sent on a thread of its own, so they may arrive in any order.
  std::multiset<std::string> reported, expected;
  // The bad_signature and other_key rows give the same text, so it is expected twice; a plain set
  // would merge the two.
  for (const json& r : reports) {
    EXPECT_EQ(r.value("context", ""), "launcher_update");
    // The report's details hold the bare reason, without the prefix the player's message has, so
    // the prefix is put back before comparing.
    reported.insert("Лаунчер не обновлён: " + r.value("details", ""));
  }
  for (const Case& c : cases) expected.insert(c.message);
  EXPECT_EQ(reported, expected);
  // Publishing goes on: an older version under a higher serial is an update like any other.
  serve("1.0.2", "#!/bin/sh\n");
  EXPECT_EQ(app.CheckLauncherUpdate()->Message, "Доступна новая версия лаунчера: 1.0.2");
}

TEST_F(LauncherUpdate, CheckFailsOnAnAnswerThatIsNotJson) {
  service.addFault({{"endpoint", "launcher_version"}, {"kind", "not_json"}, {"status", 502}, {"count", 1}});
  EXPECT_FALSE(app.CheckLauncherUpdate());
  // Only the address changes here, to a port where no service is expected, so the check fails on
  // the connection and not on the keys. The setting need not be put back, since SetUp sets it anew
  // for the next test.
  useServiceForTesting("https://localhost:1",
                       {.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
  auto result = app.CheckLauncherUpdate();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "не удалось проверить обновления лаунчера");
}

// The real thing: a copy of the stand-in launcher, installed in a folder with blanks in its path, runs the
// self-update against the service and quits, the served build in its place and started.
struct SelfReplacement : LauncherUpdate {
  // These initializers can use fake.dir because the base's members are built first; staging is
  // made from appData and has to stay below it.
  fs::path installed = fake.dir / "Program Files" / "Varnok Launcher" / kLauncherFileName;
  fs::path appData = fake.dir / "app data";
  fs::path staging = appData / "Varnok" / "launcher-update";
  std::string original;

  void SetUp() override {
    LauncherUpdate::SetUp();
    fs::create_directories(installed.parent_path());
    fs::create_directories(appData);
    fs::copy_file(SELFUPDATE_PROBE_BIN, installed);
    original = readFile(installed);
    writeFile(fake.dir / "root.pem", service.rootPem());
  }

  platform::ProcessOutcome runInstalled() {
    std::vector<std::string> env = platform::systemPlatform().processes.environment();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("APPDATA="); });
    env.push_back("APPDATA=" + appData.string());
    auto outcome = platform::systemPlatform().processes.runAndWait(
        {.program = installed,
         .args = {service.httpsBase(), service.intermediatePin(), (fake.dir / "root.pem").string(),
                  service.publicKeyHex()},
         .env = env});
    EXPECT_TRUE(outcome) << outcome.error().text();
    // Exit code -1 stands for a program that could not be run, so callers can compare exit codes
    // without looking at an error first.
    return outcome ? *outcome : platform::ProcessOutcome{-1, ""};
  }

  // What the update left in the install folder besides the launcher.
  std::vector<std::string> strays() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(installed.parent_path()))
      if (entry.path() != installed && entry.path().filename() != installed.filename().string() + ".started")
        names.push_back(entry.path().filename().string());
    return names;
  }
};

// Follows one update through two processes: the installed copy stages and swaps the file, starts
// the new one without arguments and quits; the new one removes the aside in its startup and writes
// down what it saw before and after.
TEST_F(SelfReplacement, ReplacesTheRunningProgramStartsTheServedOneWhichRemovesTheAside) {
  // A link in the staging folder's place, to a folder of somebody else's: removed, never followed.
  fs::path elsewhere = fake.dir / "elsewhere";
  writeFile(elsewhere / "keep.txt", "kept");
  fs::create_directories(staging.parent_path());
  fs::create_directory_symlink(elsewhere, staging);

  const std::string served = original + "served build 1.0.4";  // still the stand-in, with other bytes
  serve("1.0.4", served);
  auto outcome = runInstalled();
  ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
  fs::path record = installed.string() + ".started";
  // The record exists from the moment it is opened, before its line is in it, so the closing
  // newline is what shows it is whole. The wait is up to 400 times 50 ms, 20 seconds, since the
  // new process outlives the one runInstalled waited for.
  auto restarted = [&] { return fs::exists(record) && readFile(record).ends_with('\n'); };
  for (int i = 0; i < 400 && !restarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readFile(record), "aside before start: 1, after: 0\n");
  EXPECT_EQ(readFile(installed), served);
  EXPECT_TRUE(fs::status(installed).permissions() == fs::status(SELFUPDATE_PROBE_BIN).permissions());
  EXPECT_EQ(strays(), std::vector<std::string>{});
  // symlink_status looks at the link itself; a plain exists would follow it and miss one whose
  // target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
  EXPECT_EQ(readFile(elsewhere / "keep.txt"), "kept");
}

TEST_F(SelfReplacement, WhatDoesNotVerifyReplacesAndStartsNothingAndIsNotKept) {
  struct Case {
    std::string name;
    json fault;           // null: none
    bool servedReplaced;  // the executable differs from the signed digest
    std::string error;
  };
  // The first row changes the executable behind a valid document. In the others a fault at one of
  // the two endpoints does the harm, and each is set for a single request so that it doesn't reach
  // the next row.
  const Case cases[] = {
      {"other content", nullptr, true, "обновление лаунчера не прошло проверку: контрольная сумма не совпала"},
      {"not found",
       {{"endpoint", "launcher_download"}, {"kind", "status"}, {"status", 404}, {"count", 1}},
       false,
       "обновление лаунчера не скачалось: сервер вернул 404"},
      {"larger than signed",
       {{"endpoint", "launcher_version"}, {"kind", "undersized"}, {"count", 1}},
       false,
       "обновление лаунчера больше подписанного размера"},
      {"unsigned",
       {{"endpoint", "launcher_version"}, {"kind", "no_signature"}, {"count", 1}},
       false,
       "документ версии лаунчера не подписан"},
      {"another key",
       {{"endpoint", "launcher_version"}, {"kind", "other_key"}, {"count", 1}},
       false,
       "подпись документа версии лаунчера недействительна"},
  };
  const std::string build = original + "served build";
  for (const Case& c : cases) {
    // Publishing again in each row undoes the executable swapped in the first one and gives the
    // document a fresh serial.
    serve("1.0.4", build);
    // "served build" is 12 characters long, so the text put in its place is cut to "not the sign":
    // same size, other checksum.
    if (c.servedReplaced) replaceServedExecutable(original + "not the signed build");
    if (!c.fault.is_null()) service.addFault(c.fault);
    auto outcome = runInstalled();
    EXPECT_EQ(outcome.exitCode, 1) << c.name << ": " << outcome.output;
    EXPECT_NE(outcome.output.find(c.error), std::string::npos) << c.name << ": " << outcome.output;
    EXPECT_EQ(readFile(installed), original) << c.name;
    EXPECT_EQ(strays(), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(fs::exists(staging)) << c.name;
  }
  EXPECT_FALSE(fs::exists(installed.string() + ".started"));
}

// The replacement itself, as both the launcher and the system program run it, on a staging folder of the
// test's own making.
struct Replacement : ::testing::Test {
  testing::TempDir dir;
  testing::TestSigner signer;
  testing::FakeRegistry counters;
  // Both paths are built from dir, which has to stay above them. The launcher's folder has a blank
  // and letters outside ASCII in its name, so every replacement here goes through such a path.
  fs::path staging = dir / "staging";
  fs::path launcher = dir / "Варнок лаунчер" / kLauncherFileName;
  const std::string oldBuild = "#!/bin/sh\necho old\n", newBuild = "#!/bin/sh\necho new\n";

  // Lays out a launcher of the old build and a valid staged new one with serial 7. It can be run
  // again to bring back what a case broke, which the refusal test does for each row.
  void SetUp() override {
    writeFile(launcher, oldBuild);
    fs::permissions(launcher, fs::perms(0755));
    stage(newBuild, 7);
  }

  // Stages `executable` under a document with `serial`, signed by `by` (the test's signer when null).
  void stage(const std::string& executable, std::int64_t serial, const testing::TestSigner* by = nullptr,
             const std::string& signedExecutable = {}) {
    // With signedExecutable given, the document describes that one while `executable` goes to
    // disk, which makes a validly signed document beside a file it doesn't match.
    const std::string& described = signedExecutable.empty() ? executable : signedExecutable;
    // Nothing is downloaded in these tests, and names under .invalid are reserved never to
    // resolve.
    LauncherVersionResponse document{.Version = "1.0.4",
                                     .DownloadURL = "https://example.invalid/varnok-launcher.exe",
                                     .Checksum = sha256Hex(described),
                                     .Size = static_cast<std::int64_t>(described.size()),
                                     .Serial = serial};
    // Signing comes after the other fields are filled in, as the signature is made over bytes
    // taken from them.
    document.Signature = (by ? *by : signer).signHex(launcherVersionSignedBytes(document));
    json body = {{"version", document.Version},   {"download_url", document.DownloadURL},
                 {"checksum", document.Checksum}, {"size", document.Size},
                 {"serial", document.Serial},     {"signature", document.Signature}};
    writeFile(staging / kStagedVersionName, body.dump());
    writeFile(staging / kStagedExecutableName, executable);
  }

  // Hands the key over directly, so the tests that use it don't need useSignerForTesting; `rename`
  // lets a test make a chosen move fail.
  Status replace(const RenameFile& rename = {}) {
    return replaceLauncher(staging, launcher, counters, signer.publicKeyHex, rename);
  }

  // A set, because a folder is listed in no fixed order; comparing it whole also shows any file
  // that should not be there.
  std::set<std::string> installFolder() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(launcher.parent_path()))
      names.insert(entry.path().filename().string());
    return names;
  }
};

TEST_F(Replacement, PutsTheCheckedBuildInPlaceAndTheOldAsideUntilTheNextStart) {
  // Links planted where the copy and the aside go, to files of somebody else's: removed, never written through.
  writeFile(dir / "victim", "victim");
  fs::create_symlink(dir / "victim", partialBeside(launcher));
  fs::create_symlink(dir / "victim", launcherAside(launcher));
  // As the system program's job runs it: the install folder, the deployment's key.
  useSignerForTesting(signer.publicKeyHex);
  auto replaced = installStagedLauncher(staging, launcher.parent_path(), counters);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(readFile(launcher), newBuild);
  // stage() sets no mode on the staged file, so the 0755 here has to come from the replacement,
  // which keeps that of the old launcher.
  EXPECT_EQ(fs::status(launcher).permissions(), fs::perms(0755));
  EXPECT_EQ(readFile(launcherAside(launcher)), oldBuild);
  EXPECT_EQ(readFile(dir / "victim"), "victim");
  // The accepted serial is stored as text, and from now on a document with a lower one is refused.
  EXPECT_EQ(counters.values[kAcceptedKey][kLauncherSerialName], "7");
  // Does what the next start would. With the aside gone, the single name left also shows that no
  // partial copy stayed.
  removeLauncherAside(launcher);
  EXPECT_EQ(installFolder(), (std::set<std::string>{kLauncherFileName}));
}

TEST_F(Replacement, RefusesWhatIsNotSignedAndCheckedAndReplacesNothing) {
  testing::TestSigner other;
  struct Case {
    std::string name;
    std::function<void(Replacement&)> arrange;
    std::string error;
  };
  // Each row breaks one thing in a layout that would otherwise install. The third leaves the files
  // alone and raises the accepted serial to 8, above the staged 7.
  const Case cases[] = {
      {"tampered executable", [&](Replacement& t) { t.stage("#!/bin/sh\necho planted\n", 7, nullptr, t.newBuild); },
       "контрольная сумма не совпала"},
      {"signed by another key", [&](Replacement& t) { t.stage(t.newBuild, 7, &other); },
       "подпись документа версии лаунчера недействительна"},
      {"older than accepted", [&](Replacement& t) { t.counters.values[kAcceptedKey][kLauncherSerialName] = "8"; },
       "устаревший документ версии лаунчера: серийный номер 7 ниже уже принятого 8"},
      {"no document", [&](Replacement& t) { fs::remove(t.staging / kStagedVersionName); },
       "нет документа версии лаунчера"},
      {"no executable", [&](Replacement& t) { fs::remove(t.staging / kStagedExecutableName); },
       "обновление лаунчера не прошло проверку"},
  };
  for (const Case& c : cases) {
    // The order counts: SetUp restores the launcher and the staged files, then the counters are
    // emptied, and only then does the row break its part. Without the clearing, the 8 of one row
    // would still be on record in the rows after it.
    SetUp();
    counters.values.clear();
    c.arrange(*this);
    auto replaced = replace();
    ASSERT_FALSE(replaced) << c.name;
    EXPECT_NE(replaced.error().text().find(c.error), std::string::npos) << c.name << ": " << replaced.error().text();
    EXPECT_EQ(readFile(launcher), oldBuild) << c.name;
    EXPECT_EQ(installFolder(), (std::set<std::string>{kLauncherFileName})) << c.name;
  }
}

// The new build cannot be renamed into place: the old one goes back, and the folder keeps a launcher.
TEST_F(Replacement, AFailedMovePutsTheOldLauncherBack) {
  auto failIntoPlace = [&](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // Of the moves that end at the launcher's path, only the one coming from the aside is let
    // through. So the old launcher goes aside for real, the new one is refused, and the way back
    // works.
    if (to == launcher && from != launcherAside(launcher)) return std::make_error_code(std::errc::permission_denied);
    fs::rename(from, to, ec);
    return ec;
  };
  auto replaced = replace(failIntoPlace);
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().text().find("не удалось поставить новый лаунчер"), std::string::npos)
      << replaced.error().text();
  EXPECT_EQ(readFile(launcher), oldBuild);
  EXPECT_EQ(fs::status(launcher).permissions(), fs::perms(0755));
  EXPECT_EQ(installFolder(), (std::set<std::string>{kLauncherFileName}));
}

TEST_F(LauncherUpdate, UnverifiedDownloadIsReportedAndNothingStarts) {
  testing::RecordingShell shell;
  app.startup(&shell);
  fs::create_directories(fake.folders.temp());
  serve("1.0.4", "#!/bin/sh\n");
  // The served file has 10 bytes and this text 11, so "#!/bin/bas" is what gets served under the
  // untouched signed document.
  replaceServedExecutable("#!/bin/bash");
  auto result = app.PerformLauncherUpdate();
  ASSERT_FALSE(result);
  EXPECT_TRUE(fake.processes.started.empty());
  EXPECT_FALSE(shell.quitAsked);
  auto reports = reportsOf("Обновление лаунчера не прошло проверку", 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("context", ""), "launcher_update");
  // The service is told the same text the caller gets, so a report can be matched to what the
  // player saw.
  EXPECT_EQ(reports[0].value("details", ""), result.error().text());
}

// A launcher in a folder the player can't write (the fake's /opt/varnok) asks the system program beside it,
// once, to install what it staged, and goes on by how the job ended. The staging folder stays until then.
TEST_F(LauncherUpdate, AFolderThePlayerCannotWriteIsTheSystemProgramsJob) {
  const fs::path staging = launcherDataFolder(fake.folders) / "launcher-update";
  struct Case {
    std::string name;
    platform::ElevatedOutcome outcome;
    std::string error;  // empty: updated
  };
  // The declined row has exit code 0 and must still fail, so the code alone can't decide. In the
  // failed row the output has two lines, and only the last, the reason, goes into the error;
  // "Задание" is left out.
  const Case cases[] = {
      {"done", {.declined = false, .exitCode = 0, .output = {}}, ""},
      {"declined",
       {.declined = true, .exitCode = 0, .output = {}},
       "лаунчер не обновлён: запуск с правами администратора не разрешён, остаётся версия " + std::string(Version)},
      {"failed",
       {.declined = false,
        .exitCode = 1,
        .output = "Задание\nобновление лаунчера не прошло проверку: контрольная сумма не совпала\n"},
       "лаунчер не обновлён (код 1): обновление лаунчера не прошло проверку: контрольная сумма не совпала"},
  };
  testing::RecordingShell shell;
  app.startup(&shell);
  for (const Case& c : cases) {
    // The shell and the fake are shared by all rows, so what the first, successful one left in
    // them would spoil the checks of the next.
    shell.quitAsked = false;
    fake.processes.elevated.clear();
    fake.processes.started.clear();
    // The job is only played by the script below, so the running version never changes and 1.0.4
    // is an update in every row.
    serve("1.0.4", "#!/bin/sh\necho new\n");
    bool stagedDuringJob = false;
    // Runs in place of the elevated program, in the middle of PerformLauncherUpdate. The staged
    // files have to be looked at here, as they are gone by the time the call returns, whatever the
    // outcome.
    fake.processes.elevatedScript = [&](const std::vector<std::string>&) -> Result<platform::ElevatedOutcome> {
      stagedDuringJob = readFile(staging / kStagedExecutableName) == "#!/bin/sh\necho new\n" &&
                        fs::exists(staging / kStagedVersionName);
      return c.outcome;
    };
    auto updated = app.PerformLauncherUpdate();
    ASSERT_EQ(fake.processes.elevated.size(), 1u) << c.name;
    const std::vector<std::string>& words = fake.processes.elevated[0];
    ASSERT_GE(words.size(), 3u) << c.name;
    EXPECT_EQ(words[0], "/opt/varnok/varnok-system") << c.name;
    EXPECT_EQ(words[1], "update-launcher") << c.name;
    EXPECT_EQ(words[2], staging.string()) << c.name;
    EXPECT_TRUE(stagedDuringJob) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging))) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(updated) << updated.error().text();
      ASSERT_EQ(fake.processes.started.size(), 1u);
      // What is started is the launcher at its installed path, not the staged file, and from its
      // own folder.
      EXPECT_EQ(fake.processes.started[0].program, fs::path("/opt/varnok/varnok-launcher"));
      EXPECT_EQ(fake.processes.started[0].workingDir, fs::path("/opt/varnok"));
      EXPECT_TRUE(shell.quitAsked);
    } else {
      ASSERT_FALSE(updated) << c.name;
      EXPECT_EQ(updated.error().text(), c.error) << c.name;
      EXPECT_TRUE(fake.processes.started.empty()) << c.name;
      EXPECT_FALSE(shell.quitAsked) << c.name;
    }
  }
}

}  // namespace
}  // namespace varnok

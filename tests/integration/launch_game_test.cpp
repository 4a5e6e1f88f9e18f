// Starting the game client for real: the sample client's stand-in "Multi Theft Auto.exe" records what it
// was started with (and, told so, runs on or crashes), and the local service receives the error reports.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/operation_table.h"
#include "common/crypto.h"
#include "config/deployment.h"
#include "integration/devservice_fixture.h"
#include "log/log.h"
#include "platform/linux/linux_platform.h"
#include "service/http_client.h"
#include "settings/settings.h"
#include "support/fake_platform.h"
#include "support/recording_shell.h"
#include "support/run_as_player.h"

// The POSIX variable with the process's environment. The first test copies it to know exactly
// what, and in which order, the client should inherit.
extern char** environ;

namespace varnok::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Waits up to ten seconds for `probe` to give a value.
template <class Probe>
auto waitFor(Probe probe) -> decltype(probe()) {
  // 200 tries with 50 ms between them make the ten seconds. The probe's result must convert to
  // bool, as an optional or a bool does.
  for (int i = 0; i < 200; ++i) {
    if (auto value = probe()) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A last try after the final pause. It may still give an empty value, so callers have to check
  // what they get.
  return probe();
}

// Used to compare variable names without regard to case. The cast to unsigned char is needed
// because toupper is undefined for negative values, which bytes beyond ASCII can be.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class LaunchGameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new DevService({.publishSampleClient = false});
    logDir = new TempDir();
    initFileLogger(logDir->path());
  }
  static void TearDownTestSuite() {
    delete service;
    delete logDir;
  }

  void SetUp() override {
    ASSERT_TRUE(service->ok()) << service->error();
    useServiceForTesting(service->httpsBase(),
                         {.pinnedKeyHashes = {service->intermediatePin()}, .extraRootCertPem = service->rootPem()});
    // Only eth0 has a hardware address, so its six bytes are the ones the --mac argument has to
    // show.
    fake.machine.interfaces = {{"lo", true, true, {}}, {"eth0", true, false, {0x02, 0x00, 0x5e, 0xab, 0xcd, 0xef}}};
    // The writer returns an error text, which is empty on success.
    ASSERT_EQ(DevService::writeSampleClient(game), "");
  }

  // Stores the choice as a settings file, before the launch that reads it. A test that skips this
  // call runs without a chosen folder.
  void chooseGameFolder(const std::string& folder) {
    writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(folder));
  }

  // What the stand-in recorded, once it has run.
  std::optional<json> record() {
    auto found = waitFor([&]() -> std::optional<json> {
      if (!fs::exists(game / "launch-record.json")) return std::nullopt;
      return json::parse(readFile(game / "launch-record.json"));
    });
    // Removed so that a second launch in the same test cannot be taken for this one. If no record
    // came, there is nothing to remove and the caller gets an empty result.
    fs::remove(game / "launch-record.json");
    return found;
  }

  // The service's reports with this message, once one has arrived.
  std::optional<json> reportWithMessage(const std::string& message) {
    return waitFor([&]() -> std::optional<json> {
      for (const auto& report : service->errorReports()) {
        // The report carries its body as a string of JSON, hence the second parse.
        json body = json::parse(report.at("body").get<std::string>());
        if (body.at("message") == message) return body;
      }
      return std::nullopt;
    });
  }

  static DevService* service;
  static TempDir* logDir;
  FakePlatform fake;
  platform::linux_impl::LinuxProcesses processes;
  platform::Platform platform{fake.folders, fake.registry, fake.userRegistry, fake.systemStore,
                              processes,    fake.machine,  fake.desktop};
  App app{platform};
  fs::path game = fake.dir / "game";
  fs::path tokenFile = game / "mods" / "deathmatch" / "resources" / "auth" / "varnok_token.txt";
};

DevService* LaunchGameTest::service = nullptr;
TempDir* LaunchGameTest::logDir = nullptr;

TEST_F(LaunchGameTest, TheClientGetsItsArgumentsEnvironmentFolderAndToken) {
  // The user's environment names both of our variables in another case; the client must see ours.
  ::setenv("mta_connect", "elsewhere:1", 1);
  ::setenv("Mta_Custom_Menu", "0", 1);
  ::setenv("VARNOK_LAUNCH_PROBE", "kept", 1);
  std::vector<std::string> launcherEnv;
  for (char** e = environ; *e; ++e) launcherEnv.emplace_back(*e);
  chooseGameFolder(game.string() + "/");  // a trailing separator changes nothing
  fs::current_path(fake.dir.path());      // nor does the launcher's own working folder

  const std::string server = deployment().gameServerAddress;
  std::vector<json> launches;
  for (const std::string token : {"eyJ0b2tlbiI6MX0.sig\"ü", ""}) {
    ASSERT_TRUE(app.LaunchGame(token)) << token;
    auto seen = record();
    ASSERT_TRUE(seen) << "the stand-in did not run";
    EXPECT_EQ((*seen)["program"], (game / "Multi Theft Auto.exe").string());
    EXPECT_EQ((*seen)["cwd"], game.string());
    EXPECT_EQ((*seen)["token"], token);
    EXPECT_EQ(readFile(tokenFile), token);
    EXPECT_EQ(fs::status(tokenFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto args = (*seen)["args"].get<std::vector<std::string>>();
    ASSERT_EQ(args.size(), 6u);
    EXPECT_TRUE(std::regex_match(args[0], std::regex("--session-key=[A-Za-z0-9+/]{80}"))) << args[0];
    EXPECT_EQ(base64Decode(args[0].substr(14)).value().size(), 60u);
    EXPECT_EQ(args[1], "--mac=02:00:5E:AB:CD:EF");
    EXPECT_EQ(args[2], "--custom-menu");
    EXPECT_EQ(args[3], "--connect=" + server);
    EXPECT_EQ(args[4], "--nick");
    EXPECT_TRUE(std::regex_match(args[5], std::regex("Player_[0-9A-F]{8}"))) << args[5];

    std::vector<std::string> expectedEnv;
    for (const auto& entry : launcherEnv) {
      std::string name = upper(entry.substr(0, entry.find('=')));
      if (name != "MTA_CONNECT" && name != "MTA_CUSTOM_MENU") expectedEnv.push_back(entry);
    }
    expectedEnv.insert(expectedEnv.end(), {"MTA_CUSTOM_MENU=1", "MTA_CONNECT=" + server});
    EXPECT_EQ((*seen)["env"].get<std::vector<std::string>>(), expectedEnv);
    launches.push_back(*seen);
  }
  EXPECT_NE(launches[0]["args"][0], launches[1]["args"][0]);
  EXPECT_NE(launches[0]["args"][5], launches[1]["args"][5]);
  EXPECT_EQ(launches[0]["args"][1], launches[1]["args"][1]);
  // The launch repaired the client's folders and the mirror on its way.
  EXPECT_TRUE(fs::is_directory(game / "mods/deathmatch/priv"));
  EXPECT_TRUE(fs::exists(fake.folders.programDataRoot() / "Multi Theft Auto.exe"));
  ::unsetenv("mta_connect");
  ::unsetenv("Mta_Custom_Menu");
  ::unsetenv("VARNOK_LAUNCH_PROBE");
}

TEST_F(LaunchGameTest, AMissingExecutableIsReportedWithTheSystemsText) {
  chooseGameFolder(game.string());
  fs::remove(game / "Multi Theft Auto.exe");
  auto result = app.LaunchGame("tok");
  ASSERT_FALSE(result);
  const std::string expected = "fork/exec " + (game / "Multi Theft Auto.exe").string() + ": No such file or directory";
  EXPECT_EQ(result.error().text(), expected);
  // The token is written before the process is started, so it is on disk even though the start
  // failed.
  EXPECT_EQ(readFile(tokenFile), "tok");
  // Found by polling, since the report may reach the service after LaunchGame has returned.
  auto report = reportWithMessage("Не удалось запустить Multi Theft Auto.exe");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["context"], "launch_game");
  EXPECT_EQ((*report)["details"], expected);
}

TEST_F(LaunchGameTest, NoGameFolderTouchesNothing) {
  auto listing = [&] {
    std::vector<std::string> paths;
    // Directory iteration has no fixed order, so the paths are sorted before two listings are
    // compared.
    for (const auto& entry : fs::recursive_directory_iterator(fake.dir.path())) paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  auto before = listing();
  auto result = app.LaunchGame("tok");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "папка игры не выбрана. Настройте путь в настройках");
  auto report = reportWithMessage("Папка игры не выбрана");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["context"], "launch_game");
  // The report has the short cause, while the user's text also says where to set the folder.
  EXPECT_EQ((*report)["details"], "папка игры не выбрана");
  EXPECT_EQ(listing(), before);
}

TEST_F(LaunchGameTest, WithoutANetworkInterfaceNothingIsWrittenOrStarted) {
  chooseGameFolder(game.string());
  // Leaves only the loopback interface, which has no hardware address to offer.
  fake.machine.interfaces = {{"lo", true, true, {}}};
  auto result = app.LaunchGame("tok");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "ошибка подготовки ключа: ошибка получения hardwareKey: MAC-адрес не найден");
  // The key is prepared before the token is written, so a failure there leaves no token file
  // behind.
  EXPECT_FALSE(fs::exists(tokenFile));
  // A client started by mistake would need a moment to write its record; looking at once would
  // prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(game / "launch-record.json"));
}

// A launcher run as root through sudo or pkexec starts the client as the user who asked, with that user's
// groups, home and name, and hands the token file to it; run as root by root itself or by nobody's word, as
// root.
TEST_F(LaunchGameTest, UnderSudoOrPkexecTheClientRunsAsTheUserWhoAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a program as another user";
  chooseGameFolder(game.string());
  giveToTestUser(game);
  const std::string user = std::to_string(testUser().pw_uid);
  struct Case {
    const char* variable;  // set to `value`, the other one unset; none: neither set
    std::string value;
    uid_t runsAs;
  };
  const std::vector<Case> cases = {
      {"SUDO_UID", user, testUser().pw_uid},
      {"PKEXEC_UID", user, testUser().pw_uid},
      {"SUDO_UID", "0", 0},
      {nullptr, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable ? c.variable : "neither") + "=" + c.value);
    WhoAsked asked(c.variable, c.value);
    ASSERT_TRUE(app.LaunchGame("tok"));
    auto seen = record();
    ASSERT_TRUE(seen) << "the stand-in did not run";
    EXPECT_EQ((*seen)["uid"], c.runsAs);
    EXPECT_EQ((*seen)["euid"], c.runsAs);
    EXPECT_EQ((*seen)["token"], "tok");
    auto env = (*seen)["env"].get<std::vector<std::string>>();
    if (c.runsAs == 0) {
      EXPECT_EQ((*seen)["gid"], 0);
      continue;
    }
    EXPECT_EQ((*seen)["gid"], testUser().pw_gid);
    EXPECT_EQ((*seen)["egid"], testUser().pw_gid);
    EXPECT_EQ((*seen)["groups"], json::array({testUser().pw_gid}));  // root's own groups are gone
    for (const std::string& entry :
         {std::string("HOME=") + testUser().pw_dir, std::string("USER=nobody"), std::string("LOGNAME=nobody")})
      EXPECT_EQ(std::count(env.begin(), env.end(), entry), 1) << entry;
    EXPECT_EQ(std::count(env.begin(), env.end(), "MTA_CONNECT=" + deployment().gameServerAddress), 1);
    struct stat token {};
    ASSERT_EQ(::stat(tokenFile.c_str(), &token), 0);
    EXPECT_EQ(token.st_uid, testUser().pw_uid);
    EXPECT_EQ(token.st_mode & 0777, 0600u);
  }
}

// A user that can't be taken starts nothing: no number, no account of that number, or a game folder the user
// may not enter. The start fails with the reason rather than starting the client as root.
TEST_F(LaunchGameTest, AUserThatCantBeTakenStartsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a program as another user";
  chooseGameFolder(game.string());
  uid_t unknown = 40000;
  while (::getpwuid(unknown)) ++unknown;
  const std::string user = std::to_string(testUser().pw_uid);
  struct Case {
    const char* variable;
    std::string value;
    fs::perms gameFolder;  // the game folder's permissions, root its owner
    std::string error;
  };
  const std::vector<Case> cases = {
      {"SUDO_UID", "abc", fs::perms(0755),
       "программа не запущена: SUDO_UID=«abc» — не номер пользователя, от имени которого запускать"},
      {"SUDO_UID", "", fs::perms(0755),
       "программа не запущена: SUDO_UID=«» — не номер пользователя, от имени которого запускать"},
      {"PKEXEC_UID", "-5", fs::perms(0755),
       "программа не запущена: PKEXEC_UID=«-5» — не номер пользователя, от имени которого запускать"},
      {"PKEXEC_UID", std::to_string(unknown), fs::perms(0755),
       "программа не запущена: PKEXEC_UID=" + std::to_string(unknown) + ": пользователя с таким номером нет"},
      {"SUDO_UID", user, fs::perms(0700),
       "запуск от имени пользователя nobody (" + user + ") не удался: chdir " + game.string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    WhoAsked asked(c.variable, c.value);
    fs::permissions(game, c.gameFolder);
    auto result = app.LaunchGame("tok");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    // The start fails before a child is made, or once the child has ended without running the program.
    EXPECT_FALSE(fs::exists(game / "launch-record.json"));
  }
  auto report = reportWithMessage("Не удалось запустить Multi Theft Auto.exe");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["context"], "launch_game");
}

// The stand-in as a client that runs on, exits or crashes: what the page hears, and the report of a crash.
TEST_F(LaunchGameTest, TheLauncherFollowsTheClientToItsEnd) {
  chooseGameFolder(game.string());
  struct Case {
    std::string play;  // VARNOK_STAND_IN_GAME
    json exited;       // the "exited" event, its seconds left out
    std::int64_t minSeconds;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"run:2", {{"state", "exited"}, {"code", 0}, {"crashed", false}}, 2, false},
      {"", {{"state", "exited"}, {"code", 0}, {"crashed", false}}, 0, false},
      {"crash:1", {{"state", "exited"}, {"code", 128 + SIGSEGV}, {"crashed", true}}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.play);
    ::setenv("VARNOK_STAND_IN_GAME", c.play.c_str(), 1);
    // The service keeps reports from earlier cases and tests, so only crash reports are picked
    // out, and the count before the launch is compared with the count after it.
    auto crashReports = [&] {
      std::vector<json> found;
      for (const auto& report : service->errorReports()) {
        json body = json::parse(report.at("body").get<std::string>());
        if (body.at("context") == "game_crash") found.push_back(body);
      }
      return found;
    };
    const auto reportsBefore = crashReports().size();
    RecordingShell shell;
    App launcher(platform);
    launcher.startup(&shell);
    // Goes through the operation table, by name and with JSON arguments.
    ASSERT_TRUE(callOperation(launcher, "LaunchGame", json::array({"tok"})));
    ASSERT_TRUE(record());
    // A client that exits at once may be gone already, so the refusals are checked only for those
    // that run for a while.
    if (c.minSeconds > 0) {
      // While it runs, nothing writes into its folder and no second client starts.
      auto check = callOperation(launcher, "CheckClientUpdate", json::array());
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error().text(), "Игра запущена: закройте её, чтобы проверить файлы");
      auto second = callOperation(launcher, "LaunchGame", json::array({"tok"}));
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().text(), "Игра запущена: закройте её, чтобы запустить её снова");
    }
    // Returns once the client's end has been handled, so the list of states is complete when it is
    // read.
    launcher.waitForGame();
    auto states = shell.gameStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], json::parse(R"({"state": "running", "seconds": 0})"));
    json exited = states[1];
    EXPECT_GE(exited["seconds"].get<std::int64_t>(), c.minSeconds);
    // Three seconds of slack for a slow machine.
    EXPECT_LE(exited["seconds"].get<std::int64_t>(), c.minSeconds + 3);
    // The running time varies, so it is checked as a range above and taken out before the exact
    // comparison.
    exited.erase("seconds");
    EXPECT_EQ(exited, c.exited);
    // "exited" is a one-time event; asked afterwards, the launcher answers "stopped".
    EXPECT_EQ(json::parse(callOperation(launcher, "GetGameState", json::array()).value())["state"], "stopped");

    if (c.reported) {
      ASSERT_TRUE(waitFor([&] { return crashReports().size() > reportsBefore; }));
      auto report = crashReports().back();
      EXPECT_EQ(report["message"], "Игра завершилась с ошибкой");
      // The report names the signal itself, 11, where the event has 139. The running time must be
      // the same number the event gave.
      EXPECT_EQ(report["details"], "код 11 (SIGSEGV), время работы " + states[1]["seconds"].dump() + " с");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(crashReports().size(), reportsBefore);
    }
  }
  ::unsetenv("VARNOK_STAND_IN_GAME");
}

// The launcher closed and started again while the client runs: the new one finds it by its process.
TEST_F(LaunchGameTest, ALauncherStartedAgainFindsTheRunningClient) {
  chooseGameFolder(game.string());
  ::setenv("VARNOK_STAND_IN_GAME", "run:3", 1);
  {
    App first(platform);
    RecordingShell firstShell;
    first.startup(&firstShell);
    ASSERT_TRUE(callOperation(first, "LaunchGame", json::array({"tok"})));
    // Waiting for the record makes sure the client is up before the first launcher is destroyed at
    // the end of the block.
    ASSERT_TRUE(record());
  }
  ::unsetenv("VARNOK_STAND_IN_GAME");
  RecordingShell shell;
  App again(platform);
  again.startup(&shell);
  // Asked straight after startup, so the running client must have been found during startup
  // already.
  auto state = json::parse(callOperation(again, "GetGameState", json::array()).value());
  EXPECT_EQ(state["state"], "running");
  auto refused = callOperation(again, "ResetInstallOnceFiles", json::array());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Игра запущена: закройте её, чтобы переустановить файлы");

  again.waitForGame();
  auto states = shell.gameStates();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["state"], "running");
  // Not our child: the system tells that it ended, not how.
  EXPECT_EQ(states[1]["state"], "exited");
  EXPECT_FALSE(states[1].contains("code"));
  EXPECT_EQ(states[1]["crashed"], false);
  // The client runs for three seconds in all; asking for two leaves room for the time that passed
  // before the second launcher took over.
  EXPECT_GE(states[1]["seconds"].get<std::int64_t>(), 2);
  // Once the client has ended, operations on its folder are accepted again.
  EXPECT_TRUE(callOperation(again, "EnsureRuntimeDirs", json::array({game.string()})));
}

}  // namespace
}  // namespace varnok::testing

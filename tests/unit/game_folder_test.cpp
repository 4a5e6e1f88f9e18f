// The game folder's guard: one writing operation at a time, none while the game runs from it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/operation_table.h"
#include "launch/game_process.h"
#include "service/update_service.h"
#include "settings/settings.h"
#include "support/fake_platform.h"
#include "support/recording_shell.h"
#include "support/test_signer.h"

namespace varnok {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Waits up to ten seconds for `done`.
template <class Probe>
bool waitFor(Probe done) {
  // 200 rounds of 50 ms make the ten seconds. The probe runs once more after the loop, so a
  // condition met during the last sleep still counts. It also runs again after it has already
  // held, so it must be repeatable.
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

// The settings file is written before a test builds its App, so the launcher starts with the game
// folder already configured. `game` is derived from `fake.dir`, so `fake` has to stay declared
// above it.
class GameFolderGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(game);
    testing::writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));
  }

  testing::FakePlatform fake;
  fs::path game = fake.dir / "game";
  testing::RecordingShell shell;
};

TEST_F(GameFolderGuard, WritingOperationsWaitForTheGameFoundRunningAtStart) {
  // An earlier launcher started the client; this one finds it by its process.
  fake.processes.gameFoundRunning = gameExecutable(game.string());
  // The running game is set on the fake first, so that it is there to be found when the launcher
  // starts.
  App app(fake.platform);
  app.startup(&shell);
  // Stops the test here if no game was found, because `games[0]` is indexed further down.
  ASSERT_EQ(fake.processes.games.size(), 1u);
  EXPECT_EQ(json::parse(callOperation(app, "GetGameState", json::array()).value())["state"], "running");

  const std::string folder = game.string();
  struct Case {
    std::string op;
    json args;
    std::string text;
  };
  // The ending of each text names the purpose of the refused operation, so the three that prepare
  // the system share one. Every operation has its own arguments, and the running game must be the
  // reason given for all of them.
  const std::vector<Case> cases = {
      {"CheckClientUpdate", json::array(), "Игра запущена: закройте её, чтобы проверить файлы"},
      {"DownloadClientFiles", json::array({json::array()}), "Игра запущена: закройте её, чтобы скачать файлы"},
      {"CleanupFiles", json::array({folder, json::array()}), "Игра запущена: закройте её, чтобы удалить лишние файлы"},
      {"ResetInstallOnceFiles", json::array(), "Игра запущена: закройте её, чтобы переустановить файлы"},
      {"DownloadAndExtractArchive", json::array({"https://127.0.0.1:1/a.zip", "", 0}),
       "Игра запущена: закройте её, чтобы установить игру из архива"},
      {"CleanupAfterArchive", json::array(), "Игра запущена: закройте её, чтобы удалить лишние файлы"},
      {"EnsureRuntimeDirs", json::array({folder}), "Игра запущена: закройте её, чтобы подготовить систему"},
      {"FinalizeInstallation", json::array({folder}), "Игра запущена: закройте её, чтобы подготовить систему"},
      {"PrepareSystem", json::array({folder}), "Игра запущена: закройте её, чтобы подготовить систему"},
      {"LaunchGame", json::array({"tok"}), "Игра запущена: закройте её, чтобы запустить её снова"},
  };
  for (const auto& c : cases) {
    auto refused = callOperation(app, c.op, c.args);
    ASSERT_FALSE(refused) << c.op;
    EXPECT_EQ(refused.error().text(), c.text) << c.op;
  }
  // Nothing ran: no folder made, no program started.
  EXPECT_TRUE(fs::is_empty(game));
  // EnsureRuntimeDirs and LaunchGame were among the calls, so a refusal that came only after some
  // work would show in the folder or in this list.
  EXPECT_TRUE(fake.processes.started.empty());
  // What only reads goes on.
  EXPECT_TRUE(callOperation(app, "GetGameFolder", json::array()));

  // The exit code is unsigned: 0xC0000005 must reach the shell as 3221225477, not as a negative
  // number.
  fake.processes.games[0]->end({.code = 0xC0000005u, .crashed = true, .text = "0xC0000005"});
  // The shell is told of the exit some time after `end`, so the test polls for it. Two states are
  // due, running from the start and then exited, and both are indexed below.
  ASSERT_TRUE(waitFor([&] { return shell.gameStates().size() == 2; }));
  auto states = shell.gameStates();
  EXPECT_EQ(states[0], json::parse(R"({"state": "running", "seconds": 0})"));
  EXPECT_EQ(states[1], json::parse(R"({"state": "exited", "code": 3221225477, "crashed": true, "seconds": 0})"));
  // The exit code and the crash flag go out only with the event. Asked afterwards, the launcher
  // says just that the game is stopped.
  EXPECT_EQ(json::parse(callOperation(app, "GetGameState", json::array()).value()),
            json::parse(R"({"state": "stopped", "seconds": 0})"));
  // The same call with the same argument was refused above, so the game's end alone has freed the
  // folder.
  EXPECT_TRUE(callOperation(app, "EnsureRuntimeDirs", json::array({folder})));
  EXPECT_TRUE(fs::is_directory(game / "mods" / "deathmatch"));
}

TEST_F(GameFolderGuard, ASecondWriterIsTurnedAwayWhileTheFirstRuns) {
  // The DirectX installer holds the first operation inside the folder until the test lets it go. It runs only
  // as the last verified manifest lists it.
  testing::writeFile(game / "redist" / "dxwebsetup.exe", "installer");
  testing::TestSigner signer;
  useSignerForTesting(signer.publicKeyHex);
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are guarded by `mutex`. `inside` tells the test that the first operation has
  // reached the installer, and `release` tells the installer to finish.
  bool inside = false, release = false;
  fake.processes.script = [&](const platform::ProcessCommand&) -> Result<platform::ProcessOutcome> {
    std::unique_lock lock(mutex);
    inside = true;
    changed.notify_all();
    // Waiting gives up the lock, so the test can read `inside` and set `release`. The predicate
    // keeps a wakeup meant for the other flag from ending the wait.
    changed.wait(lock, [&] { return release; });
    return platform::ProcessOutcome{};
  };
  App app(fake.platform);
  app.startup(&shell);
  ASSERT_TRUE(testing::keepVerifiedListing(fake.platform, signer, {{"redist/dxwebsetup.exe", "installer"}}));

  // Written by the thread and read only after the join, so it needs no lock.
  std::optional<Result<std::string>> first;
  std::thread firstCall([&] { first = callOperation(app, "EnsureDirectX", json::array({game.string()})); });
  {
    std::unique_lock lock(mutex);
    // Without this wait the calls below could arrive before the first operation holds the folder,
    // and would then not be refused.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
  }
  // The text names the operation that holds the folder, not the one refused, so it is the same for
  // all three calls.
  const std::string busy = "Папка игры занята: идёт подготовка системы. Дождитесь окончания";
  for (const auto& [op, args] : std::vector<std::pair<std::string, json>>{
           {"DownloadClientFiles", json::array({json::array()})},
           {"ResetInstallOnceFiles", json::array()},
           {"LaunchGame", json::array({"tok"})},
       }) {
    auto refused = callOperation(app, op, args);
    ASSERT_FALSE(refused) << op;
    EXPECT_EQ(refused.error().text(), busy) << op;
  }
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  firstCall.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first) << first->error().text();
  // The folder is free again once the first has ended, also after a failure.
  EXPECT_EQ(fake.processes.started.size(), 1u);
  EXPECT_TRUE(callOperation(app, "EnsureRuntimeDirs", json::array({game.string()})));
  // An installer that exits with 1 makes EnsureDirectX fail. The call after it shows that the
  // failure gave the folder back.
  fake.processes.script = [](const platform::ProcessCommand&) -> Result<platform::ProcessOutcome> {
    return platform::ProcessOutcome{.exitCode = 1, .output = ""};
  };
  EXPECT_FALSE(callOperation(app, "EnsureDirectX", json::array({game.string()})));
  EXPECT_TRUE(callOperation(app, "EnsureRuntimeDirs", json::array({game.string()})));
}

}  // namespace
}  // namespace varnok

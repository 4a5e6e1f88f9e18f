// Starting the game client: it gets the player's token in a file, a session key sealed to this machine, the
// MAC address, and the instruction to connect to the game server under a throw-away nickname. The launcher
// starts it and follows it until it ends: the page shows it running, and a crash is reported and offers the
// file check. The client lives on its own when the launcher closes; the next launcher finds it running.

#include <string>

#include <fmt/core.h>

#include "app/app.h"
#include "base/ascii.h"
#include "common/crypto.h"
#include "common/files.h"
#include "config/deployment.h"
#include "identity/identity.h"
#include "launch/game_process.h"
#include "log/log.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// The token is a secret: its folder and file are the player's alone (the game runs as the player, also when
// the launcher does not).
void writeTokenFile(const fs::path& gameFolder, const std::string& token) {
  fs::path folder = (gameFolder / "mods" / "deathmatch" / "resources" / "auth").lexically_normal();
  if (auto made = makeDirs(folder, std::filesystem::perms(0700)); !made) {
    logf("Не удалось создать папку для токена: {}", made.error().text());
    return;
  }
  if (auto written = writeWholeFile(folder / "varnok_token.txt", token, std::filesystem::perms(0600)); !written) {
    logf("Не удалось записать токен: {}", written.error().text());
    return;
  }
  if (auto given = platform::handToPlayer(folder, "varnok_token.txt"); !given)
    logf("Не удалось отдать токен игроку: {}", given.error().text());
}

}  // namespace

Status App::LaunchGame(const std::string& token) {
  auto folder = GetGameFolder();
  if (!folder || folder->empty()) {
    reportError("launch_game", "Папка игры не выбрана", folder ? nullptr : &folder.error());
    return fail("папка игры не выбрана. Настройте путь в настройках");
  }
  fs::path game = gameExecutable(*folder).parent_path();

  if (auto mirrored = EnsureProgramDataCore(*folder); !mirrored)
    logf("⚠️ EnsureProgramDataCore: {}", mirrored.error().text());
  if (auto repaired = EnsureRuntimeDirs(*folder); !repaired)
    logf("⚠️ EnsureRuntimeDirs: {}", repaired.error().text());

  auto sessionKey = prepareSessionKey(platform_.machine);
  if (!sessionKey) return fail(Error::wrap("ошибка подготовки ключа", sessionKey.error()));

  writeTokenFile(game, token);

  // The interface may have gone since the key was sealed; the client then gets an empty MAC.
  auto mac = getMACAddress(platform_.machine);
  auto nickBytes = randomBytes(4);
  if (!nickBytes) return fail(Error::wrap("ошибка генерации ника", nickBytes.error()));
  const std::string nickDigits = asciiUpper(toHex(*nickBytes));

  GameStart start{
      .gameFolder = game,
      .sessionKey = *sessionKey,
      .mac = mac ? *mac : std::string(),
      .nickname = "Player_" + nickDigits,
      .server = deployment().gameServerAddress,
  };
  auto process = gameProcessCommand(start, platform_.processes.environment());
  auto started = platform_.processes.startFollowed(process);
  if (!started) {
    reportError("launch_game", "Не удалось запустить Multi Theft Auto.exe", &started.error());
    return fail(started.error());
  }
  gameFolder_->follow(std::move(*started));
  logf("Игра запущена");
  return {};
}

GameState App::GetGameState() {
  auto seconds = gameFolder_->runningSeconds();
  if (!seconds) return {.State = "stopped"};
  return {.State = "running", .Seconds = *seconds};
}

void App::followRunningGame() {
  auto folder = GetGameFolder();
  if (!folder || folder->empty()) return;
  if (auto game = platform_.processes.findRunning(gameExecutable(*folder))) gameFolder_->follow(std::move(game));
}

void App::gameRunning(std::int64_t seconds) { emitGameState({.State = "running", .Seconds = seconds}); }

void App::gameEnded(const platform::ProcessExit& exit, std::int64_t seconds) {
  std::string code = exit.code ? exit.text : "неизвестен";
  if (exit.crashed) {
    logf("⚠️ Игра завершилась с ошибкой: код {}, работала {} с", code, seconds);
    Error cause(fmt::format("код {}, время работы {} с", code, seconds));
    reportError("game_crash", "Игра завершилась с ошибкой", &cause);
  } else {
    logf("Игра завершилась: код {}, работала {} с", code, seconds);
  }
  emitGameState({.State = "exited", .Code = exit.code, .Crashed = exit.crashed, .Seconds = seconds});
}

void App::emitGameState(const GameState& state) {
  if (ShellContext* shell = ctx()) shell->emit("game:state", toJson(state).dump());
}

}  // namespace varnok

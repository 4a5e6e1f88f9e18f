// The game client the launcher started, or found running, followed until it ends: the page shows it running,
// and a crash is reported.

#include <fmt/core.h>

#include "app/app.h"
#include "launch/game_process.h"
#include "launch/launch_game.h"
#include "log/log.h"

namespace varnok {

Status App::LaunchGame(const std::string& token) {
  auto started = startGame(platform_, service(), token);
  if (!started) return fail(started.error());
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

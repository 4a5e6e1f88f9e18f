#include "app/app.h"

#include "log/log.h"
#include "settings/settings.h"

namespace varnok {

App::App(platform::Platform& platform) : platform_(platform) { followRunningGame(); }

App::~App() { gameFolder_->detach(); }

void App::startup(ShellContext* ctx) {
  ctx->setBackground(27, 38, 54, 255);
  initFileLogger(launcherDataFolder(platform_.folders));
  ctx_.store(ctx);
  if (auto seconds = gameFolder_->runningSeconds()) {
    logf("Игра уже запущена ({} с): следим за ней", *seconds);
    emitGameState({.State = "running", .Seconds = *seconds});
  }
}

void App::Quit() {
  if (ShellContext* shell = ctx()) shell->quit();
}

std::string App::Greet(const std::string& name) { return "Hello " + name + ", It's show time!"; }

}  // namespace varnok

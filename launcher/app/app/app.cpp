#include "app/app.h"

#include "log/log.h"
#include "selfupdate/replace_launcher.h"
#include "settings/settings.h"
#include "transfer/download_pause.h"

namespace varnok {

App::App(platform::Platform& platform, RunningGame running) : platform_(platform) {
  if (running == RunningGame::follow) followRunningGame();
}

App::~App() { gameFolder_->detach(); }

void App::startup(ShellContext* ctx) {
  ctx->setBackground(27, 38, 54, 255);
  initFileLogger(launcherDataFolder(platform_.folders));
  // What an update put aside at the last start goes now.
  if (auto self = platform_.processes.executablePath()) removeLauncherAside(*self);
  {
    std::lock_guard lock(startedMutex_);
    ctx_.store(ctx);
  }
  started_.notify_all();
  if (auto seconds = gameFolder_->runningSeconds()) {
    logf("Игра уже запущена ({} с): следим за ней", *seconds);
    emitGameState({.State = "running", .Seconds = *seconds});
  }
}

ShellContext* App::ctxOnceStarted(std::chrono::milliseconds wait) {
  std::unique_lock lock(startedMutex_);
  started_.wait_for(lock, wait, [this] { return ctx_.load() != nullptr; });
  return ctx_.load();
}

void App::Quit() {
  if (ShellContext* shell = ctxOnceStarted()) shell->quit();
}

// "download:paused" ({"paused": true|false}) tells the page and the window of the change, whoever made it.
Status App::PauseDownload() {
  if (auto paused = DownloadPause::process().pause(); !paused) return paused;
  logf("⏸️ Загрузка на паузе");
  if (ShellContext* shell = ctx()) shell->emit("download:paused", R"({"paused":true})");
  return {};
}

Status App::ResumeDownload() {
  if (auto resumed = DownloadPause::process().resume(); !resumed) return resumed;
  logf("▶️ Загрузка продолжается");
  if (ShellContext* shell = ctx()) shell->emit("download:paused", R"({"paused":false})");
  return {};
}

std::string App::Greet(const std::string& name) { return "Hello " + name + ", It's show time!"; }

}  // namespace varnok

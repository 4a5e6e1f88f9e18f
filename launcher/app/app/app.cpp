#include "app/app.h"

#include "log/log.h"
#include "selfupdate/replace_launcher.h"
#include "service/update_service.h"
#include "settings/settings.h"
#include "transfer/speed_limit.h"

namespace varnok {

App::App(platform::Platform& platform) : platform_(platform) { followRunningGame(); }

App::~App() { gameFolder_->detach(); }

void App::startup(ShellContext* ctx) {
  ctx->setBackground(27, 38, 54, 255);
  initFileLogger(launcherDataFolder(platform_.folders));
  // What an update put aside at the last start goes now.
  if (auto self = platform_.processes.executablePath()) removeLauncherAside(*self);
  // The player's cap on the download speed holds from the first transfer on.
  if (double limit = chosenDownloadSpeedLimit(platform_.folders); limit > 0) {
    limitDownloadSpeed(limit);
    logf("Скорость загрузки ограничена: {} МБ/с", limit);
  }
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

std::string App::Greet(const std::string& name) { return "Hello " + name + ", It's show time!"; }

UpdateService App::service() const { return deployedService(platform_.machine); }

ContentHosts& App::contentHosts() {
  std::lock_guard lock(contentHostsMutex_);
  // Made with the first operation that fetches content, with the key that signs the list as it stands then
  // (as service() takes the service as it stands when an operation starts).
  if (!contentHosts_)
    contentHosts_ = std::make_unique<ContentHosts>(platform_.folders, platform_.userRegistry, deployedHostListTrust());
  return *contentHosts_;
}

UpdateService App::contentService() {
  UpdateService content = service();
  ContentHosts& hosts = contentHosts();
  (void)hosts.refresh(content);  // logged and, when refused, reported there; the kept list holds
  content.contentHosts = hosts.current();
  content.contentClient = &contentHostClient();
  content.contentBulkClient = &bulkContentHostClient();
  return content;
}

void App::reportError(const std::string& context, const std::string& message, const Error* cause) {
  service().report(context, message, cause);
}

void App::PageEvents::emit(const std::string& event, const std::string& payloadJson) {
  if (ShellContext* shell = shell_.load()) shell->emit(event, payloadJson);
}

}  // namespace varnok

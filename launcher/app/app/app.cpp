#include "app/app.h"

#include "log/log.h"
#include "settings/settings.h"

namespace varnok {

void App::startup(ShellContext* ctx) {
  ctx->setBackground(27, 38, 54, 255);
  initFileLogger(launcherDataFolder(platform_.folders));
  ctx_.store(ctx);
}

void App::Quit() {
  if (ShellContext* shell = ctx()) shell->quit();
}

std::string App::Greet(const std::string& name) { return "Hello " + name + ", It's show time!"; }

}  // namespace varnok

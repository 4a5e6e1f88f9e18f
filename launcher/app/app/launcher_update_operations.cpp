// The page's operations of the launcher's own update.

#include "app/app.h"
#include "selfupdate/launcher_update.h"

namespace varnok {

Result<UpdateCheckResult> App::CheckLauncherUpdate() {
  return checkLauncherUpdate(platform_, launcherService(service()));
}

Status App::PerformLauncherUpdate() {
  if (auto updated = performLauncherUpdate(platform_, launcherService(contentService())); !updated) return updated;
  if (ShellContext* shell = ctx()) shell->quit();
  return {};
}

}  // namespace varnok

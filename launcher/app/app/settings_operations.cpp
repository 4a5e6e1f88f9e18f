// The page's operations on the launcher's settings and the game folder.

#include "app/app.h"
#include "environment/registry_keys.h"
#include "log/log.h"
#include "settings/settings.h"
#include "transfer/speed_limit.h"

namespace varnok {
namespace {

constexpr const char* kPickerTitle = "Выберите папку для установки игры";

}  // namespace

Result<std::string> App::GetGameFolder() { return chosenGameFolder(platform_.folders); }

Result<std::string> App::SelectGameFolder() {
  ShellContext* shell = ctxOnceStarted();
  if (!shell) return fail("окно лаунчера ещё не готово");
  auto chosen = shell->pickFolder(kPickerTitle);
  if (!chosen) return fail(chosen.error());
  if (chosen->empty()) return std::string();
  if (auto saved = saveGameFolder(platform_.folders, *chosen); !saved) return fail(saved.error());
  // The client finds its folder through the registry; a failure there does not undo the choice.
  if (auto registered = ensureRegistryKeys(platform_.registry, *chosen); !registered)
    logf("Не удалось записать ключи реестра: {}", registered.error().text());
  return *chosen;
}

Status App::OpenGameFolder() {
  auto folder = GetGameFolder();
  if (!folder) return fail(kNoGameFolder);
  return platform_.desktop.openFolder(*folder);
}

int App::GetDownloadThreads() { return chosenDownloadThreads(platform_.folders); }

Status App::SetDownloadThreads(std::int64_t count) { return saveDownloadThreads(platform_.folders, count); }

double App::GetDownloadSpeedLimit() { return chosenDownloadSpeedLimit(platform_.folders); }

Status App::SetDownloadSpeedLimit(double megabytesPerSecond) {
  if (auto saved = saveDownloadSpeedLimit(platform_.folders, megabytesPerSecond); !saved) return saved;
  limitDownloadSpeed(megabytesPerSecond);
  return {};
}

}  // namespace varnok

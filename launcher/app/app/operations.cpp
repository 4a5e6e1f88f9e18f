// The page's operations, each handed to the subsystem that does the work with what that needs.

#include "app/app.h"
#include "archive/archive_install.h"
#include "environment/components.h"
#include "environment/mirror.h"
#include "environment/registry_keys.h"
#include "environment/runtime_dirs.h"
#include "log/log.h"
#include "selfupdate/launcher_update.h"
#include "service/check_auth.h"
#include "settings/settings.h"
#include "update/cleanup.h"
#include "update/client_update.h"
#include "update/verified_manifest.h"

namespace varnok {
namespace {

constexpr const char* kPickerTitle = "Выберите папку для установки игры";

}  // namespace

// --- launcher settings and game folder ---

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

// --- service access ---

Result<bool> App::CheckAuth(const std::string& token) { return checkAuth(service(), token); }

// --- client update ---

Result<UpdateCheckResult> App::CheckClientUpdate() { return checkClientUpdate(platform_, &events_, service()); }

Status App::DownloadClientFiles(const std::vector<ClientFileInfo>& files) {
  return downloadClientFiles(platform_, &events_, service(), files);
}

Status App::CleanupFiles(const std::string& gameFolder, const std::vector<ClientFileInfo>& files) {
  return cleanupFiles(&events_, service(), gameFolder, files);
}

Status App::ResetInstallOnceFiles() {
  auto gameFolder = GetGameFolder();
  if (!gameFolder) return fail(gameFolder.error());
  return resetInstallOnceFiles(*gameFolder);
}

// --- archive install ---

Status App::DownloadAndExtractArchive(const std::string& url, const std::string& sha256, std::int64_t size) {
  return downloadAndExtractArchive(platform_, &events_, service(), url, sha256, size);
}

Status App::CleanupAfterArchive() { return cleanupAfterArchive(platform_, &events_, service()); }

// --- game environment ---

Status App::EnsureRegistryKeys(const std::string& gameFolder) {
  return ensureRegistryKeys(platform_.registry, gameFolder);
}

Status App::EnsureRuntimeDirs(const std::string& gameFolder) { return ensureRuntimeDirs(gameFolder); }

Status App::EnsureProgramDataCore(const std::string& gameFolder) {
  return ensureProgramDataCore(gameFolder, platform_.folders.programDataRoot(), lastVerifiedManifest(platform_));
}

Status App::EnableDirectPlay() { return enableDirectPlay(platform_); }

Status App::EnsureVCppRedistributable(const std::string& gameFolder) {
  return ensureVCppRedistributable(platform_, service(), lastVerifiedManifest(platform_), gameFolder);
}

Status App::EnsureDirectX(const std::string& gameFolder) {
  return ensureDirectX(platform_, service(), lastVerifiedManifest(platform_), gameFolder);
}

Status App::FinalizeInstallation(const std::string& gameFolder) {
  return finalizeInstallation(platform_, &events_, gameFolder);
}

Status App::PrepareSystem(const std::string& gameFolder) { return prepareSystem(platform_, &events_, gameFolder); }

// --- launcher self-update ---

Result<UpdateCheckResult> App::CheckLauncherUpdate() {
  return checkLauncherUpdate(platform_, launcherService(service()));
}

Status App::PerformLauncherUpdate() {
  if (auto updated = performLauncherUpdate(platform_, launcherService(service())); !updated) return updated;
  if (ShellContext* shell = ctx()) shell->quit();
  return {};
}

}  // namespace varnok

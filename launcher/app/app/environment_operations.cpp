// The page's operations that bring the game's environment in step: the client's registry keys and folders,
// the shared-data mirror, the system components and the two sequences that make a game folder runnable.

#include "app/app.h"
#include "environment/components.h"
#include "environment/mirror.h"
#include "environment/registry_keys.h"
#include "environment/runtime_dirs.h"
#include "update/verified_manifest.h"

namespace varnok {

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

}  // namespace varnok

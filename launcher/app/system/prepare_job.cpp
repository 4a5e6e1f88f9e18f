/*
 * Checks the signed manifest in the game folder and then prepares the machine from it: registry
 * values, the shared-data mirror and the components. runPrepareJob hands the manifest it accepted
 * to prepareSystemSteps, so the mirror and the installers go by the same listed digests. Both
 * stages use the system store: the first keeps the highest accepted version there, the second
 * notes what the components did. The version is recorded before the steps run, so it stays raised
 * even when one of them fails.
 */
#include "system/prepare_job.h"

#include <cstdio>
#include <memory>

#include <fmt/core.h>

#include "base/text_path.h"
#include "common/files.h"
#include "common/highest_accepted.h"
#include "config/deployment.h"
#include "environment/components.h"
#include "environment/mirror.h"
#include "environment/registry_keys.h"
#include "log/log.h"
#include "update/client_paths.h"
#include "update/manifest_decode.h"
#include "update/verified_manifest.h"
#include "update/verify_manifest.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// Manifests are a few megabytes at most; a larger file is no manifest.
constexpr std::size_t kManifestLimit = 64 * 1024 * 1024;

Result<std::string> readManifestBytes(const fs::path& file) {
  std::error_code error;
  // Anything but a plain file, a link or a folder included, gets the same refusal as a missing
  // manifest.
  if (platform::entryKind(file, error) != platform::EntryKind::file)
    return fail(fmt::format("в папке игры нет проверенного манифеста {}", toText(file)));
  auto close = [](std::FILE* f) { std::fclose(f); };
  std::unique_ptr<std::FILE, decltype(close)> in(platform::openFile(file, "rb"), close);
  if (!in) return fail(systemError("open", file, lastRuntimeError()));
  std::string bytes;
  char buffer[64 * 1024];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, in.get())) {
    bytes.append(buffer, n);
    // Tested after each block, so an oversized file is given up at most one 64 KiB buffer past the
    // limit instead of being read whole.
    if (bytes.size() > kManifestLimit) return fail(fmt::format("{} слишком велик для манифеста", toText(file)));
  }
  // fread returns 0 both at the end of the file and on an error; without this test a read cut
  // short would pass for the whole manifest.
  if (std::ferror(in.get())) return fail(systemError("read", file, lastRuntimeError()));
  return bytes;
}

// The manifest the job works from, checked here and now: the launcher's word counts for nothing.
Result<ClientManifest> acceptManifest(SystemJobContext& context) {
  auto bytes = readManifestBytes(context.folder / toPath(kGameFolderManifestName));
  if (!bytes) return fail(bytes.error());
  auto manifest = decodeManifest(*bytes, kManifestAll);
  if (!manifest) return fail(Error::wrap("манифест в папке игры не читается", manifest.error()));
  // The key is taken straight from the deployment, not through manifestSignerKey, so
  // useSignerForTesting has no effect here. The result has two levels: a failure means the check
  // could not be made, false means the signature doesn't match.
  auto valid = verifyManifest(manifestSignedBytes(*manifest), manifest->Signature, deployment().signerPublicKeyHex);
  if (!valid) return fail(Error::wrap("подпись манифеста не проверить", valid.error()));
  if (!*valid) return fail("подпись манифеста в папке игры недействительна");
  auto highest = highestAccepted(context.platform.systemStore, kManifestVersionName);
  if (!highest) return fail(highest.error());
  // With 12 as the highest accepted, 11 is refused while 12 and 13 go on. When nothing has been
  // recorded yet, any version passes.
  if (*highest && manifest->Version < **highest)
    return fail(fmt::format("устаревший манифест: версия {} ниже уже принятой {}", manifest->Version, **highest));
  // Must stay after the signature check, or an unsigned file with a huge version could raise the
  // mark and shut out the real manifests. A failed write ends the job before any system step.
  if (auto recorded = recordAccepted(context.platform.systemStore, kManifestVersionName, manifest->Version); !recorded)
    return fail(recorded.error());
  logf("Манифест версии {} проверен", manifest->Version);
  return manifest;
}

}  // namespace

Status runPrepareJob(SystemJobContext& context) {
  auto manifest = acceptManifest(context);
  if (!manifest) return fail(manifest.error());
  return prepareSystemSteps(context.platform, deployedService(context.platform.machine), manifest,
                            toText(context.folder));
}

Status prepareSystemSteps(platform::Platform& platform, const UpdateService& service,
                          const Result<ClientManifest>& verified, const std::string& gameFolder) {
  platform::Registry& store = platform.systemStore;
  if (auto registered = ensureRegistryKeys(platform.registry, gameFolder); !registered) {
    logf("Ошибка записи ключей реестра: {}", registered.error().text());
    return registered;
  }
  if (auto mirrored = ensureProgramDataCore(gameFolder, platform.folders.programDataRoot(), verified); !mirrored) {
    logf("Ошибка копирования в ProgramData: {}", mirrored.error().text());
    return mirrored;
  }
  // A failed note is only logged: the component itself is done, and the job goes on.
  auto remember = [&](const char* name, const std::string& value) {
    auto key = store.createKey(kAcceptedKey);
    Status kept = key ? (*key)->setString(name, value) : Status(fail(key.error()));
    if (!kept) logf("⚠️ не удалось записать {}: {}", name, kept.error().text());
  };
  if (auto done = enableDirectPlay(platform); !done)
    logf("Ошибка включения DirectPlay: {}", done.error().text());
  else
    remember(kDirectPlayName, kDirectPlayEnabled);
  if (auto done = ensureVCppRedistributable(platform, service, verified, gameFolder); !done)
    logf("Ошибка установки VC++: {}", done.error().text());
  const std::string directX = listedInstallerDigest(verified, kDirectXInstaller);
  if (auto done = ensureDirectX(platform, service, verified, gameFolder); !done)
    logf("Ошибка установки DirectX: {}", done.error().text());
  else if (!directX.empty() && pathStatus(toPath(gameFolder) / toPath(kDirectXInstaller)).exists())
    remember(kDirectXInstallerName, directX);
  // Reached even when components failed, so success means that the registry values and the mirror
  // are in place; component failures show only in the log.
  return {};
}

std::string listedInstallerDigest(const Result<ClientManifest>& manifest, std::string_view relativePath) {
  if (!manifest) return {};
  auto digests = listedDigests(*manifest);
  // The path goes through lookupKey to match the form of the map's keys; a plain relative path
  // might not be found.
  auto listed = digests.find(lookupKey(relativePath));
  return listed == digests.end() ? std::string() : listed->second;
}

}  // namespace varnok

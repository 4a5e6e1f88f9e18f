// The launcher's side of the system steps: it runs as the player, finds out what is due without writing
// anything a player can't, and asks for administrator rights only then, once, for the system program.

#include "environment/system_request.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "page/stage_events.h"
#include "base/text_path.h"
#include "common/files.h"
#include "common/highest_accepted.h"
#include "environment/mirror.h"
#include "environment/registry_keys.h"
#include "log/log.h"
#include "system/prepare_job.h"
#include "system/system_job_request.h"
#include "update/verified_manifest.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// A failed read and an absent value both come back as an empty string, so callers can't tell them
// apart. For the DirectX step, which compares only against a non-empty digest, either one makes
// the step due.
std::string storeValue(platform::Registry& store, const char* name) {
  auto value = store.readString(kAcceptedKey, name);
  return value && *value ? **value : std::string();
}

bool present(const std::string& gameFolder, std::string_view relativePath) {
  return pathStatus(toPath(gameFolder) / toPath(relativePath)).exists();
}

// The due steps are joined with commas, so "DirectPlay" and "DirectX" read as "Не сделано:
// DirectPlay, DirectX" in the player's message.
std::string declinedText(const std::vector<std::string>& due) {
  return fmt::format(
      "подготовка системы не выполнена: запуск с правами администратора не разрешён. Не сделано: {}. Без этого "
      "игра может не запуститься или работать с ошибками; подготовка будет предложена снова после следующей "
      "загрузки файлов игры",
      fmt::join(due, ", "));
}

}  // namespace

std::vector<std::string> systemStepsDue(platform::Platform& platform, const Result<ClientManifest>& verified,
                                        const std::string& gameFolder, SystemSteps steps) {
  std::vector<std::string> due;
  if (!clientRegistryKeysInPlace(platform.registry, gameFolder)) due.push_back("ключи реестра клиента");
  // With withoutMirror the comparison is skipped altogether, so the mirror's files are not looked
  // at.
  if (steps == SystemSteps::withMirror && mirrorNeedsUpdate(toPath(gameFolder), platform.folders.programDataRoot()))
    due.push_back("общие файлы в ProgramData");
  platform::Registry& store = platform.systemStore;
  if (storeValue(store, kDirectPlayName) != kDirectPlayEnabled) due.push_back("DirectPlay");
  // An installer runs only when the verified manifest lists it: one it does not list would be due forever.
  if (present(gameFolder, kVCppInstaller) && !listedInstallerDigest(verified, kVCppInstaller).empty() &&
      !pathStatus(platform.folders.systemFolder() / "vcruntime140.dll").exists())
    due.push_back("Visual C++");
  if (present(gameFolder, kDirectXInstaller)) {
    // The store's digest is compared with the listed one, so a manifest that lists a different
    // installer makes the step due again. The empty check comes first: without it, a digest stored
    // earlier would differ from an empty one and keep an unlisted installer due.
    const std::string listed = listedInstallerDigest(verified, kDirectXInstaller);
    if (!listed.empty() && storeValue(store, kDirectXInstallerName) != listed) due.push_back("DirectX");
  }
  return due;
}

Status prepareSystemIfDue(platform::Platform& platform, EventSink* shell, const std::string& gameFolder,
                          SystemSteps steps) {
  // A failure here doesn't end the call: the result goes on as it is to the mirror update and the
  // due check.
  const Result<ClientManifest> verified = lastVerifiedManifest(platform);
  // A mirror the player may write is kept in step by the launcher itself: no administrator is asked for it.
  const fs::path mirror = platform.folders.programDataRoot();
  // This must come before systemStepsDue, which compares the mirror again: one brought up to date
  // here no longer needs the administrator. A failed update ends the preparation before anything
  // else is checked.
  if (steps == SystemSteps::withMirror && mirrorNeedsUpdate(toPath(gameFolder), mirror) && mayWriteMirror(mirror))
    if (auto kept = ensureProgramDataCore(gameFolder, mirror, verified); !kept) return kept;
  const std::vector<std::string> due = systemStepsDue(platform, verified, gameFolder, steps);
  if (due.empty()) {
    logf("Система уже подготовлена");
    return {};
  }
  logf("Нужна подготовка системы: {}", fmt::join(due, ", "));
  emitStage(shell, "finalising", "system", 0, 1, "steps");

  // Needed only once something is due. Without the manifest's bytes the call ends here, before the
  // system program is started.
  auto manifest = lastVerifiedManifestBytes(platform);
  if (!manifest) return fail(Error::wrap("подготовка системы невозможна", manifest.error()));
  const fs::path left = toPath(gameFolder) / toPath(kGameFolderManifestName);
  std::error_code error;
  // A link under this name is removed before the write, which could otherwise land in the link's
  // target instead of the game folder.
  if (platform::entryKind(left, error) == platform::EntryKind::link && !platform::removeLink(left, error))
    return fail(systemError("remove", left, error));
  if (auto written = writeWholeFile(left, *manifest, fs::perms(0644)); !written)
    return fail(Error::wrap("подготовка системы невозможна", written.error()));

  // The job is given the folder but not the due list. Three outcomes are told apart below: it
  // could not be run, the player declined, or it ran and failed.
  auto ran = runSystemJob(platform, "prepare", gameFolder);
  if (!ran) return fail(Error::wrap("не удалось запустить подготовку системы", ran.error()));
  if (ran->end == SystemJobOutcome::End::declined) {
    const std::string text = declinedText(due);
    logf("⚠️ {}", text);
    return fail(text);
  }
  // With code 5 and the reason "x" the text ends in "(код 5): x"; with no reason it stops after
  // the bracket.
  if (ran->end == SystemJobOutcome::End::failed)
    return fail(fmt::format("подготовка системы не удалась (код {}){}", ran->exitCode,
                            ran->reason.empty() ? "" : ": " + ran->reason));
  logf("✅ Система подготовлена");
  return {};
}

}  // namespace varnok

/*
 * Puts a staged launcher executable in place of the installed one and later clears away the one it
 * replaced. The staged version document is accepted first, because its digest and size decide
 * which bytes may be installed. The executable is then held, copied beside the launcher and hashed
 * during the copy, and two renames swap it in. Until the first rename the installed launcher is
 * untouched, so earlier failures only have to delete the copy. The player's route and the system
 * program's job share this replacement; only the player's route also starts the result.
 */
#include "selfupdate/replace_launcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/text_path.h"
#include "common/crypto.h"
#include "common/files.h"
#include "config/deployment.h"
#include "log/log.h"
#include "platform/file_sync.h"
#include "selfupdate/version_document.h"
#include "service/update_service.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

bool missing(const fs::path& path) {
  std::error_code ec;
  // An entry whose kind can't be read counts as present, so callers don't take an error for a free
  // place.
  return platform::entryKind(path, ec) == platform::EntryKind::missing && !ec;
}

// Clears `path` for a file of our own: a link there is removed itself, never followed.
Status clearPlace(const fs::path& path) {
  removeTree(path);
  // The outcome is judged by looking again, not by what the removal reported.
  if (!missing(path)) return fail(fmt::format("не удалось освободить место для {}", toText(path)));
  return {};
}

// The signed version document staged beside the executable, read, decoded and accepted.
Result<LauncherVersionResponse> stagedDocument(const fs::path& staging, platform::Registry& counters,
                                               std::string_view publicKeyHex) {
  const fs::path file = staging / kStagedVersionName;
  std::error_code ec;
  if (platform::entryKind(file, ec) != platform::EntryKind::file)
    return fail(fmt::format("нет документа версии лаунчера: {}", toText(file)));
  auto bytes = readWholeFile(file);
  if (!bytes) return fail(Error::wrap("не удалось прочитать документ версии лаунчера", bytes.error()));
  auto document = decodeLauncherVersion(*bytes);
  if (!document) return fail(Error::wrap("неверный документ версии лаунчера", document.error()));
  // Acceptance also records the serial, so a document stays accepted even if a later step fails.
  // Only a lower serial is refused: with 7 recorded, 7 passes again and 6 does not. That lets the
  // launcher accept a document on download and this code accept it once more.
  if (auto accepted = acceptLauncherVersion(counters, *document, publicKeyHex); !accepted)
    return fail(accepted.error());
  // Absent or null members decode to an empty string and 0, so a validly signed document can still
  // lack what the copy is compared with.
  if (document->Checksum.empty() || document->Size <= 0)
    return fail("документ версии лаунчера не называет контрольную сумму и размер");
  return document;
}

// Copies what `held` holds into `to`, hashing it on the way, and fails unless those are the signed bytes.
Status copyChecked(const platform::HeldProgram& held, const fs::path& to, const LauncherVersionResponse& document) {
  std::FILE* in = platform::openFile(held.runPath(), "rb");
  if (!in) return fail(systemError("open", held.runPath(), lastRuntimeError()));
  std::FILE* out = platform::openFile(to, "wb");
  if (!out) {
    // Taken before fclose, which could overwrite the runtime's last error.
    std::error_code why = lastRuntimeError();
    std::fclose(in);
    return fail(systemError("open", to, why));
  }
  Sha256 digest;
  std::int64_t size = 0;
  char buffer[64 * 1024];
  Status copied;
  while (copied) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
    // A zero read means either the end of the file or a failure, and only ferror tells them apart.
    if (n == 0) {
      if (std::ferror(in)) copied = fail(systemError("read", held.runPath(), lastRuntimeError()));
      break;
    }
    digest.update(buffer, n);
    size += static_cast<std::int64_t>(n);
    if (std::fwrite(buffer, 1, n, out) != n) copied = fail(systemError("write", to, lastRuntimeError()));
  }
  std::fclose(in);
  // Synced before the caller renames the copy, so the launcher's name isn't given to data still
  // waiting to be written.
  if (copied && !platform::syncFile(out)) copied = fail(systemError("sync", to, lastRuntimeError()));
  // Closed even after an earlier failure, whose error is kept. A failed close counts too, since
  // buffered data may be written only then.
  if (std::fclose(out) != 0 && copied) copied = fail(systemError("close", to, lastRuntimeError()));
  if (!copied) return copied;
  if (size != document.Size || digest.finishHex() != asciiLower(document.Checksum))
    return fail("обновление лаунчера не прошло проверку: скопированные байты не совпали с подписанными");
  return {};
}

}  // namespace

fs::path launcherAside(const fs::path& launcher) {
  // The suffix goes before the extension, and a name without one simply gains it:
  // "varnok-launcher" becomes "varnok-launcher.old".
  fs::path name = launcher.stem();
  name += ".old";
  name += launcher.extension();
  return launcher.parent_path() / name;
}

std::string launcherSignerKey() {
  return deployment().launcherSignerPublicKeyHex.empty() ? manifestSignerKey()
                                                         : deployment().launcherSignerPublicKeyHex;
}

Result<std::unique_ptr<platform::HeldProgram>> holdStagedLauncher(const fs::path& staging, const fs::path& launcher,
                                                                  const LauncherVersionResponse& document) {
  platform::ProgramTrust trust;
  trust.sha256 = asciiLower(document.Checksum);
  // Outside a signed release no signer is set, and the digest is the only requirement filled in
  // here.
  if (deployment().releaseSigned) {
    // A signed release is replaced only by what its own publisher signed.
    auto publisher = platform::programSigner(launcher);
    if (!publisher) return fail(Error::wrap("не удалось проверить подпись текущего лаунчера", publisher.error()));
    trust.signer = *publisher;
  }
  auto held = platform::holdVerifiedProgram(staging / kStagedExecutableName, trust);
  if (!held) return fail(Error::wrap("обновление лаунчера не прошло проверку", held.error()));
  return held;
}

bool canReplaceInPlace(const fs::path& launcher) {
  // Tries a real write instead of reading permissions, under the same temporary name
  // replaceLauncher copies to. A leftover there is cleared first; if that or the open fails,
  // performLauncherUpdate turns to the system program.
  const fs::path probe = partialBeside(launcher);
  if (!clearPlace(probe)) return false;
  std::FILE* file = platform::openFile(probe, "wb");
  if (!file) return false;
  std::fclose(file);
  removeTree(probe);
  return true;
}

Status replaceLauncher(const fs::path& staging, const fs::path& launcher, platform::Registry& counters,
                       std::string_view publicKeyHex, const RenameFile& rename) {
  // An empty `rename` selects the filesystem's own. Either way a non-zero error code means
  // failure, so the conditions on `move` below are true when it failed.
  const RenameFile move = rename ? rename : [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  auto document = stagedDocument(staging, counters, publicKeyHex);
  if (!document) return fail(document.error());

  // Kept in scope until the function returns, so the staged file stays held throughout the copy
  // and both renames.
  auto held = holdStagedLauncher(staging, launcher, *document);
  if (!held) return fail(held.error());

  // The copy is this process's own file in the launcher's folder, with the checked bytes: a file moved in
  // from the staging folder would keep whoever made it as its owner.
  const fs::path copy = partialBeside(launcher), aside = launcherAside(launcher);
  if (auto cleared = clearPlace(copy); !cleared) return cleared;
  auto dropCopy = [&](const Error& why) {
    removeTree(copy);
    return fail(why);
  };
  if (auto copied = copyChecked(**held, copy, *document); !copied) return dropCopy(copied.error());
  std::error_code ec;
  // The copy was created with default permissions, so it takes over the installed launcher's,
  // including the execute bits where the platform has them.
  fs::perms rights = fs::status(launcher, ec).permissions();
  if (!ec) fs::permissions(copy, rights, ec);
  if (ec) return dropCopy(systemError("chmod", copy, ec));

  // An aside copy that can't be removed stops the update here, while the launcher still has its
  // name.
  if (auto cleared = clearPlace(aside); !cleared) return dropCopy(cleared.error());
  if (auto moved = move(launcher, aside))
    return dropCopy(Error::wrap("не удалось убрать текущий лаунчер", systemError("rename", launcher, moved)));
  if (auto placed = move(copy, launcher)) {
    Error why = Error::wrap("не удалось поставить новый лаунчер", systemError("rename", copy, placed));
    // If the way back fails as well, the message names the aside path, where the old launcher can
    // still be found.
    if (auto back = move(aside, launcher))
      why = Error::wrap(fmt::format("старый лаунчер остался в {}", toText(aside)), why);
    return dropCopy(why);
  }
  logf("Лаунчер заменён версией {} (серийный номер {}): {}", document->Version, document->Serial, (*held)->proof());
  return {};
}

Status startNewLauncher(const fs::path& launcher, platform::Processes& processes) {
  platform::ProcessCommand start;
  start.program = launcher;
  start.workingDir = launcher.parent_path();
  if (auto started = processes.startDetached(start); !started)
    return fail(Error::wrap("не удалось запустить новый лаунчер", started.error()));
  return {};
}

Status replaceAndStart(const fs::path& staging, const fs::path& launcher, platform::Registry& counters,
                       std::string_view publicKeyHex, platform::Processes& processes) {
  if (auto replaced = replaceLauncher(staging, launcher, counters, publicKeyHex); !replaced)
    return fail(Error::wrap("не удалось заменить лаунчер", replaced.error()));
  return startNewLauncher(launcher, processes);
}

Status installStagedLauncher(const fs::path& staging, const fs::path& installFolder, platform::Registry& counters) {
  return replaceLauncher(staging, installFolder / kLauncherFileName, counters, launcherSignerKey());
}

void removeLauncherAside(const fs::path& launcher) {
  const fs::path aside = launcherAside(launcher);
  // Captures the path by value, because the detached thread outlives this call.
  auto removed = [aside] {
    removeTree(aside);
    return missing(aside);
  };
  // The first attempt runs on the caller's thread, so a thread is started only when the file
  // resists removal.
  if (missing(aside) || removed()) return;
  std::thread([aside, removed] {
    // 240 attempts 250 ms apart give the old process about 60 seconds to end before the failure is
    // logged.
    for (int attempt = 0; attempt < 240; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (removed()) return;
    }
    logf("⚠️ Не удалось удалить прежний лаунчер {}", toText(aside));
  }).detach();
}

}  // namespace varnok

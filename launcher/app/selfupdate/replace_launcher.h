#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// The launcher's executable as installed.
#ifdef _WIN32
inline constexpr const char* kLauncherFileName = "varnok-launcher.exe";
#else
inline constexpr const char* kLauncherFileName = "varnok-launcher";
#endif

// What a staging folder holds once the launcher has downloaded an update into it: the executable as served
// and the exact bytes of the signed version document it is to be checked against.
inline constexpr const char* kStagedExecutableName = "varnop-launcher-update.exe";
inline constexpr const char* kStagedVersionName = "launcher-version.json";

// Where the replaced executable is put aside, beside it: "varnok-launcher.old.exe" for
// "varnok-launcher.exe". A running program can be renamed but not deleted on Windows, so it stays there
// until the next start removes it (removeLauncherAside).
std::filesystem::path launcherAside(const std::filesystem::path& launcher);

// The key the version document must be signed with: the deployment's launcher key when it names one, else
// the manifest's.
std::string launcherSignerKey();

struct LauncherVersionResponse;

// Opens the staged executable and checks it, while held, against the document's signed digest and, in a
// signed release, against the signer of the installed `launcher`.
Result<std::unique_ptr<platform::HeldProgram>> holdStagedLauncher(const std::filesystem::path& staging,
                                                                  const std::filesystem::path& launcher,
                                                                  const LauncherVersionResponse& document);

// Whether this process can put a new executable beside `launcher` (a copy unpacked into a folder of the
// player's own): then the launcher replaces itself; otherwise the system program does.
bool canReplaceInPlace(const std::filesystem::path& launcher);

// How a file is renamed; a test hands its own to fail one step.
using RenameFile = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Replaces the executable `launcher` with the one staged in `staging`, on the staged version document's
// word alone:
// - the document (kStagedVersionName) must carry a valid signature under `publicKeyHex` and a serial not
//   below the highest `counters` has accepted, which it then becomes;
// - the staged executable is held open, checked against the signed digest (and, in a signed release, against
//   the installed launcher's signer), and copied beside `launcher` under a temporary name, hashed again on the
//   way, so what takes the launcher's place is a file of this process's own with the checked bytes;
// - the running launcher is renamed aside (launcherAside) and the copy renamed into its place. When that
//   second step fails, the old one is renamed back: the folder is never left without a launcher.
// Fails with the reason, and the installed launcher as it was, when any step fails. Nothing is started.
Status replaceLauncher(const std::filesystem::path& staging, const std::filesystem::path& launcher,
                       platform::Registry& counters, std::string_view publicKeyHex, const RenameFile& rename = {});

// Starts the launcher `launcher` (a full path) in its folder, as this process's user, with no program or
// script between.
Status startNewLauncher(const std::filesystem::path& launcher, platform::Processes& processes);

// The player's own route, for a launcher in a folder the player can write: replaceLauncher, then the new
// launcher started (startNewLauncher).
Status replaceAndStart(const std::filesystem::path& staging, const std::filesystem::path& launcher,
                       platform::Registry& counters, std::string_view publicKeyHex, platform::Processes& processes);

// The system program's "update-launcher" job: replaceLauncher for kLauncherFileName in `installFolder`,
// with the deployment's key (launcherSignerKey) and the system's own counter store.
Status installStagedLauncher(const std::filesystem::path& staging, const std::filesystem::path& installFolder,
                             platform::Registry& counters);

// Removes the aside copy an earlier update left beside `launcher`. The old launcher may still be ending when
// the new one starts, and Windows keeps a running image from being deleted, so the removal is tried again
// on a thread of its own for a while. A link in its place is removed itself.
void removeLauncherAside(const std::filesystem::path& launcher);

}  // namespace varnok

// The system components the client needs (DirectPlay, the 32-bit Visual C++ runtime, DirectX), which the system
// program installs, and the two sequences of the launcher that make a game folder runnable. Every program runs
// in a job folder of its own with the fixed environment of a system step, and is waited for without a time
// limit.

#include "environment/components.h"

#include <fmt/core.h>

#include "base/text_path.h"
#include "common/files.h"
#include "common/job_folder.h"
#include "config/deployment.h"
#include "environment/runtime_dirs.h"
#include "environment/system_request.h"
#include "log/log.h"
#include "system/prepare_job.h"
#include "update/client_paths.h"
#include "update/verified_manifest.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEnabledMarker = "State : Enabled";
constexpr const char* kInstallerContext = "component_installer";

Error exitStatus(int code) { return Error(fmt::format("exit status {}", code)); }

// A system step's program: started in a job folder of its own, with the fixed environment (nothing of the
// player's: not their TEMP, not their PATH), its window not hidden.
platform::ProcessCommand command(fs::path program, std::vector<std::string> args, const JobFolder& job) {
  platform::ProcessCommand process;
  process.program = std::move(program);
  process.args = std::move(args);
  process.env = platform::systemStepEnvironment(job.temp());
  process.workingDir = job.path();
  return process;
}

// What an installer from the game folder must show before it runs with administrator rights: the game
// folder is the player's, writable without those rights, so anything could have been put there. Always its
// digest as the verified manifest lists it (an installer the manifest does not list never runs), and on
// Windows also the deployment's installer signer (Microsoft's signature). The manifest is the last verified
// one: in the system program the one it read and checked itself.
Result<platform::ProgramTrust> installerTrust(const Result<ClientManifest>& manifest, std::string_view relativePath) {
  if (!manifest) return fail(manifest.error());
  auto digests = listedDigests(*manifest);
  auto listed = digests.find(lookupKey(relativePath));
  if (listed == digests.end() || listed->second.empty())
    return fail(fmt::format("{} нет в проверенном манифесте", relativePath));
  platform::ProgramTrust trust;
  trust.signer = deployment().installerSigner;
  trust.sha256 = listed->second;
  return trust;
}

// Copies the installer into a job folder of its own, checked on the way, and runs it to its end from that
// copy, held all the while; the job folder goes afterwards. A refused check, a start failure or a non-zero
// exit code is the error.
Status runInstaller(platform::Platform& platform, const UpdateService& service, const Result<ClientManifest>& verified,
                    const fs::path& gameFolder, std::string_view relativePath, std::vector<std::string> args) {
  const fs::path program = gameFolder / toPath(relativePath);
  auto refused = [&](const Error& why) {
    service.report(kInstallerContext, fmt::format("Установщик {} не прошёл проверку", toText(program.filename())),
                   &why);
    return fail(Error::wrap("установщик не прошёл проверку", why));
  };
  auto trust = installerTrust(verified, relativePath);
  if (!trust) return refused(trust.error());
  auto job = JobFolder::make(platform.folders);
  if (!job) return fail(Error::wrap("установщик не запущен", job.error()));
  auto held = platform::holdVerifiedCopy(program, *trust, (*job)->path());
  if (!held) return refused(held.error());
  logf("Установщик {} проверен: {}", toText(program.filename()), (*held)->proof());
  auto outcome = platform.processes.runAndWait(command((*held)->runPath(), std::move(args), **job));
  if (!outcome) return fail(outcome.error());
  if (outcome->exitCode != 0) return fail(exitStatus(outcome->exitCode));
  return {};
}

bool isGameFolder(const std::string& gameFolder) {
  return pathStatus(toPath(gameFolder) / "models" / "gta3.img").exists();
}

}  // namespace

Status ensureVCppRedistributable(platform::Platform& platform, const UpdateService& service,
                                 const Result<ClientManifest>& verified, const std::string& gameFolder) {
  if (pathStatus(platform.folders.systemFolder() / "vcruntime140.dll").exists()) {
    logf("VC++ Runtime уже установлен");
    return {};
  }
  if (pathStatus(toPath(gameFolder) / toPath(kVCppInstaller)).missing()) {
    logf("vcredist_x86.exe не найден, пропускаем установку");
    return {};
  }
  if (auto installed =
          runInstaller(platform, service, verified, toPath(gameFolder), kVCppInstaller, {"/quiet", "/norestart"});
      !installed)
    return fail(Error::wrap("ошибка установки VC++", installed.error()));
  logf("VC++ установлен");
  return {};
}

Status ensureDirectX(platform::Platform& platform, const UpdateService& service, const Result<ClientManifest>& verified,
                     const std::string& gameFolder) {
  if (pathStatus(toPath(gameFolder) / toPath(kDirectXInstaller)).missing()) {
    logf("dxwebsetup.exe не найден, пропускаем установку DirectX");
    return {};
  }
  // Nothing tells whether DirectX is current, so the web installer runs whenever it is there.
  if (auto installed = runInstaller(platform, service, verified, toPath(gameFolder), kDirectXInstaller, {"/Q"});
      !installed)
    return fail(Error::wrap("ошибка установки DirectX", installed.error()));
  logf("DirectX установлен/обновлён");
  return {};
}

Status enableDirectPlay(platform::Platform& platform) {
  auto job = JobFolder::make(platform.folders);
  if (!job) return fail(Error::wrap("не удалось включить DirectPlay", job.error()));
  auto& processes = platform.processes;
  const fs::path dism = platform::systemProgram("dism");
  // Whether the query itself worked does not matter: without the marker in its output we enable.
  auto query = processes.runAndWait(command(dism, {"/online", "/Get-FeatureInfo", "/FeatureName:DirectPlay"}, **job));
  if (query && query->output.find(kEnabledMarker) != std::string::npos) {
    logf("DirectPlay уже включён");
    return {};
  }
  auto enable = processes.runAndWait(
      command(dism, {"/online", "/Enable-Feature", "/FeatureName:DirectPlay", "/All", "/NoRestart"}, **job));
  if (!enable || enable->exitCode != 0) {
    std::string cause = enable ? exitStatus(enable->exitCode).text() : enable.error().text();
    return fail(fmt::format("не удалось включить DirectPlay: {}, вывод: {}", cause, enable ? enable->output : ""));
  }
  logf("DirectPlay включён");
  return {};
}

Status finalizeInstallation(platform::Platform& platform, EventSink* shell, const std::string& gameFolder) {
  logf("Финализация установки...");
  if (!isGameFolder(gameFolder)) return fail("gta3.img не найден — игра не скачана полностью");
  if (auto made = ensureRuntimeDirs(gameFolder); !made) logf("⚠️ EnsureRuntimeDirs: {}", made.error().text());
  if (auto prepared = prepareSystemIfDue(platform, shell, gameFolder, SystemSteps::withMirror); !prepared)
    return prepared;
  logf("Финализация установки завершена.");
  return {};
}

Status prepareSystem(platform::Platform& platform, EventSink* shell, const std::string& gameFolder) {
  logf("Начинаем подготовку системы...");
  if (!isGameFolder(gameFolder)) return fail(fmt::format("gta3.img не найден в {} — это не папка GTA SA", gameFolder));
  if (auto prepared = prepareSystemIfDue(platform, shell, gameFolder, SystemSteps::withoutMirror); !prepared)
    return prepared;
  logf("Подготовка системы завершена успешно!");
  return {};
}

}  // namespace varnok

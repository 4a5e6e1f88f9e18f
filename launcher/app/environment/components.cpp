// The system components the client needs (DirectPlay, the 32-bit Visual C++ runtime, DirectX), which the system
// program installs, and the two sequences of the launcher that make a game folder runnable. Every program is
// started with default attributes and waited for without a time limit.

#include <fmt/core.h>

#include "app/app.h"
#include "base/text_path.h"
#include "common/files.h"
#include "config/deployment.h"
#include "environment/system_request.h"
#include "log/log.h"
#include "system/prepare_job.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEnabledMarker = "State : Enabled";
constexpr const char* kInstallerContext = "component_installer";

Error exitStatus(int code) { return Error(fmt::format("exit status {}", code)); }

// A program started with the launcher's environment and working folder, its window not hidden.
platform::ProcessCommand command(fs::path program, std::vector<std::string> args) {
  platform::ProcessCommand process;
  process.program = std::move(program);
  process.args = std::move(args);
  return process;
}

// What an installer from the game folder must show before it runs with the launcher's administrator rights:
// the game folder is the player's, writable without those rights, so anything could have been put there. On
// Windows that is the deployment's installer signer (Microsoft's signature), elsewhere the stand-in's digest
// as the last verified manifest lists it (and, where a manifest is kept, the same digest on Windows too).
platform::ProgramTrust installerTrust(App& app, std::string_view relativePath) {
  platform::ProgramTrust trust;
  trust.signer = deployment().installerSigner;
  trust.sha256 = listedInstallerDigest(app, relativePath);
  return trust;
}

// Checks the installer while holding it, then runs it to its end from what was checked; a refused check, a
// start failure or a non-zero exit code is the error.
Status runInstaller(App& app, const fs::path& gameFolder, std::string_view relativePath,
                    std::vector<std::string> args) {
  const fs::path program = gameFolder / toPath(relativePath);
  auto held = platform::holdVerifiedProgram(program, installerTrust(app, relativePath));
  if (!held) {
    app.reportError(kInstallerContext, fmt::format("Установщик {} не прошёл проверку", toText(program.filename())),
                    &held.error());
    return fail(Error::wrap("установщик не прошёл проверку", held.error()));
  }
  logf("Установщик {} проверен: {}", toText(program.filename()), (*held)->proof());
  auto outcome = app.platform().processes.runAndWait(command((*held)->runPath(), std::move(args)));
  if (!outcome) return fail(outcome.error());
  if (outcome->exitCode != 0) return fail(exitStatus(outcome->exitCode));
  return {};
}

bool isGameFolder(const std::string& gameFolder) {
  return pathStatus(toPath(gameFolder) / "models" / "gta3.img").exists();
}

}  // namespace

Status App::EnableDirectPlay() {
  auto& processes = platform_.processes;
  const fs::path dism = platform::systemProgram("dism");
  // Whether the query itself worked does not matter: without the marker in its output we enable.
  auto query = processes.runAndWait(command(dism, {"/online", "/Get-FeatureInfo", "/FeatureName:DirectPlay"}));
  if (query && query->output.find(kEnabledMarker) != std::string::npos) {
    logf("DirectPlay уже включён");
    return {};
  }
  auto enable = processes.runAndWait(
      command(dism, {"/online", "/Enable-Feature", "/FeatureName:DirectPlay", "/All", "/NoRestart"}));
  if (!enable || enable->exitCode != 0) {
    std::string cause = enable ? exitStatus(enable->exitCode).text() : enable.error().text();
    return fail(fmt::format("не удалось включить DirectPlay: {}, вывод: {}", cause, enable ? enable->output : ""));
  }
  logf("DirectPlay включён");
  return {};
}

Status App::EnsureVCppRedistributable(const std::string& gameFolder) {
  if (pathStatus(platform_.folders.systemFolder() / "vcruntime140.dll").exists()) {
    logf("VC++ Runtime уже установлен");
    return {};
  }
  if (pathStatus(toPath(gameFolder) / toPath(kVCppInstaller)).missing()) {
    logf("vcredist_x86.exe не найден, пропускаем установку");
    return {};
  }
  if (auto installed = runInstaller(*this, toPath(gameFolder), kVCppInstaller, {"/quiet", "/norestart"}); !installed)
    return fail(Error::wrap("ошибка установки VC++", installed.error()));
  logf("VC++ установлен");
  return {};
}

Status App::EnsureDirectX(const std::string& gameFolder) {
  if (pathStatus(toPath(gameFolder) / toPath(kDirectXInstaller)).missing()) {
    logf("dxwebsetup.exe не найден, пропускаем установку DirectX");
    return {};
  }
  // Nothing tells whether DirectX is current, so the web installer runs whenever it is there.
  if (auto installed = runInstaller(*this, toPath(gameFolder), kDirectXInstaller, {"/Q"}); !installed)
    return fail(Error::wrap("ошибка установки DirectX", installed.error()));
  logf("DirectX установлен/обновлён");
  return {};
}

Status App::FinalizeInstallation(const std::string& gameFolder) {
  logf("Финализация установки...");
  if (!isGameFolder(gameFolder)) return fail("gta3.img не найден — игра не скачана полностью");
  if (auto made = EnsureRuntimeDirs(gameFolder); !made) logf("⚠️ EnsureRuntimeDirs: {}", made.error().text());
  if (auto prepared = prepareSystemIfDue(*this, gameFolder, SystemSteps::withMirror); !prepared) return prepared;
  logf("Финализация установки завершена.");
  return {};
}

Status App::PrepareSystem(const std::string& gameFolder) {
  logf("Начинаем подготовку системы...");
  if (!isGameFolder(gameFolder)) return fail(fmt::format("gta3.img не найден в {} — это не папка GTA SA", gameFolder));
  if (auto prepared = prepareSystemIfDue(*this, gameFolder, SystemSteps::withoutMirror); !prepared) return prepared;
  logf("Подготовка системы завершена успешно!");
  return {};
}

}  // namespace varnok

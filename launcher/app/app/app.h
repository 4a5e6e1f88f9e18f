#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/records.h"
#include "app/shell_context.h"
#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// The back end's single bound object. Its public operations are what the page can call (through the
// operation table); each runs on a thread of its own. Its only state is the shell context, written once by
// startup, and the platform it works through.
class App {
 public:
  explicit App(platform::Platform& platform) : platform_(platform) {}

  // Start-up hook, called once by the shell on a thread of its own.
  void startup(ShellContext* ctx);
  ShellContext* ctx() const { return ctx_.load(); }
  platform::Platform& platform() const { return platform_; }

  // --- window and start-up ---
  void Quit();
  std::string Greet(const std::string& name);

  // --- launcher settings and game folder ---
  Result<std::string> GetGameFolder();
  Result<std::string> SelectGameFolder();
  Status OpenGameFolder();

  // --- service access and session ---
  // Asks the service whether the sign-in token is still valid: true on 200, false on 401 or an empty token.
  Result<bool> CheckAuth(const std::string& token);
  // Sends an error report to the service on a thread of its own and returns at once (not bound).
  void reportError(const std::string& context, const std::string& message, const Error* cause);

  // --- client update ---
  // Fetches and verifies the signed manifest, compares the game folder with it, removes stray files and
  // answers which files to fetch.
  Result<UpdateCheckResult> CheckClientUpdate();
  // Fetches the listed files one by one into the game folder, then finalises the installation.
  Status DownloadClientFiles(const std::vector<ClientFileInfo>& files);
  // Removes the files of the game folder that `files` does not list (outside the client's runtime
  // folders), then one level of empty folders.
  Status CleanupFiles(const std::string& gameFolder, const std::vector<ClientFileInfo>& files);
  // Deletes the install-once configuration files, so the next check lists them afresh.
  Status ResetInstallOnceFiles();

  // --- archive install ---
  // Downloads the whole client as one ZIP archive (resuming a broken transfer within the call), checks its
  // length and digest, extracts it into the game folder and finalises the installation. Emits
  // "download:progress" while the archive downloads. A size of 0 or less, an empty digest: not checked.
  Status DownloadAndExtractArchive(const std::string& url, const std::string& sha256, std::int64_t size);
  // Removes the client files that the service's current manifest no longer lists.
  Status CleanupAfterArchive();

  // --- game environment ---
  Status EnsureRegistryKeys(const std::string& gameFolder);
  Status EnsureRuntimeDirs(const std::string& gameFolder);
  Status EnsureProgramDataCore(const std::string& gameFolder);
  Status EnableDirectPlay();
  Status EnsureVCppRedistributable(const std::string& gameFolder);
  Status EnsureDirectX(const std::string& gameFolder);
  // Brings a freshly downloaded game folder into a runnable state; runs at the end of every download.
  Status FinalizeInstallation(const std::string& gameFolder);
  // The same for a folder that already holds the game, without the shared-data mirror.
  Status PrepareSystem(const std::string& gameFolder);

  // --- game launch ---
  // Writes the token file and starts the game client without waiting for it.
  Status LaunchGame(const std::string& token);

  // --- launcher self-update ---
  // Compares the service's launcher version with our own: any difference means an update.
  Result<UpdateCheckResult> CheckLauncherUpdate();
  // Downloads and verifies the served launcher, starts the replacement script and asks the shell to quit.
  Status PerformLauncherUpdate();

 private:
  platform::Platform& platform_;
  std::atomic<ShellContext*> ctx_{nullptr};
};

}  // namespace varnok

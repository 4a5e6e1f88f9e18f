#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "page/event_sink.h"
#include "page/records.h"
#include "app/shell_context.h"
#include "base/error.h"
#include "hosts/content_hosts.h"
#include "launch/game_folder.h"
#include "platform/platform.h"
#include "service/update_service.h"

namespace varnok {

// The back end's single bound object. Its public operations are what the page can call (through the
// operation table); each runs on a thread of its own and is a thin call into the subsystem that does the work,
// handing it only what it needs: the platform, the page's events, and the deployment's service. What a caller
// passes is checked against what was verified: a folder argument must be the settings' game folder (the
// operation table sees to it), and the files to fetch or keep are the last verified manifest's. Its state is
// the shell context, written once by startup, the platform it works through, and who uses the game folder (the
// writing operation under way, the game clients running).
class App : private GameFolder::Listener {
 public:
  // Finds a game client left running by an earlier run of the launcher and follows it, before any
  // operation can write into its folder.
  explicit App(platform::Platform& platform);
  ~App() override;

  // Start-up hook, called once by the shell on a thread of its own. Tells the page of a game client found
  // running.
  void startup(ShellContext* ctx);
  ShellContext* ctx() const { return ctx_.load(); }
  // The shell context for an operation that cannot do without the window (a dialog, quitting): the page loads
  // while startup still runs, so its first call may come before the context is stored; it waits for startup,
  // up to `wait`. nullptr when there is still none.
  ShellContext* ctxOnceStarted(std::chrono::milliseconds wait = std::chrono::seconds(10));
  platform::Platform& platform() const { return platform_; }

  // --- window and start-up ---
  void Quit();
  std::string Greet(const std::string& name);

  // --- launcher settings and game folder ---
  Result<std::string> GetGameFolder();
  Result<std::string> SelectGameFolder();
  Status OpenGameFolder();
  // How many files the per-file download fetches at once: the player's choice, else 6.
  int GetDownloadThreads();
  // Saves the player's choice (1 to 6), keeping the game folder.
  Status SetDownloadThreads(std::int64_t count);
  // The player's cap on the download speed in МБ/с, 0 for none.
  double GetDownloadSpeedLimit();
  // Saves the player's cap (0, or 0.1 to 10000 МБ/с) and holds every transfer to it from now on, those under
  // way included.
  Status SetDownloadSpeedLimit(double megabytesPerSecond);

  // --- service access and session ---
  // Asks the service whether the sign-in token is still valid: true on 200, false on 401 or an empty token.
  Result<bool> CheckAuth(const std::string& token);
  // Sends an error report to the service on a thread of its own and returns at once (not bound).
  void reportError(const std::string& context, const std::string& message, const Error* cause);

  // --- client update ---
  // Fetches and verifies the signed manifest, compares the game folder with it, removes stray files and
  // answers which files to fetch.
  Result<UpdateCheckResult> CheckClientUpdate();
  // Fetches the listed files into the game folder, several at once (GetDownloadThreads), then finalises the
  // installation. Each file must be listed by the last verified manifest with the same path, digest and
  // size, or nothing is fetched; each goes into its place only once its digest matches.
  Status DownloadClientFiles(const std::vector<ClientFileInfo>& files);
  // Pauses the transfers of the download under way: they end at once, keeping what came, and the download
  // waits, holding the game folder, until ResumeDownload, then goes on from the bytes that are there. Fails
  // when nothing downloads or it is paused already.
  Status PauseDownload();
  Status ResumeDownload();
  // Removes the files of the game folder that `files` does not list (outside the client's runtime
  // folders), then one level of empty folders. Called from the page or varnok-ops, `files` is the last
  // verified manifest's list, whatever the caller sent.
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
  // Brings the shared-data mirror in step with the game folder; a file the verified manifest lists is
  // copied only when its bytes match its digest (the last verified manifest when there is one, else the
  // files go unchecked). Files that differ are named in the error, after everything else is copied.
  Status EnsureProgramDataCore(const std::string& gameFolder);
  Status EnableDirectPlay();
  // The installers run only as the last verified manifest lists them.
  Status EnsureVCppRedistributable(const std::string& gameFolder);
  Status EnsureDirectX(const std::string& gameFolder);
  // Brings a freshly downloaded game folder into a runnable state; runs at the end of every download.
  Status FinalizeInstallation(const std::string& gameFolder);
  // The same for a folder that already holds the game, without the shared-data mirror.
  Status PrepareSystem(const std::string& gameFolder);

  // --- game launch ---
  // Writes the token file, starts the game client and returns; the client is followed until it ends
  // ("game:state" events; a crash is reported).
  Status LaunchGame(const std::string& token);
  // "running" with how long it has run while a client runs, else "stopped".
  GameState GetGameState();
  // Blocks until no followed client runs (varnok-ops waits for the game it started).
  void waitForGame() { gameFolder_->waitUntilEnded(); }
  // The game folder's users, for the operation table's guard.
  GameFolder& gameFolder() { return *gameFolder_; }

  // --- launcher self-update ---
  // Compares the service's launcher version with our own: any difference means an update.
  Result<UpdateCheckResult> CheckLauncherUpdate();
  // Downloads and verifies the served launcher, starts the replacement script and asks the shell to quit.
  Status PerformLauncherUpdate();

 private:
  // The page's events as the subsystems send them: handed to the shell context once startup has stored it,
  // dropped before.
  class PageEvents final : public EventSink {
   public:
    explicit PageEvents(const std::atomic<ShellContext*>& shell) : shell_(shell) {}
    void emit(const std::string& event, const std::string& payloadJson) override;

   private:
    const std::atomic<ShellContext*>& shell_;
  };

  // The deployment's service, as it stands when an operation starts (a test may point it elsewhere).
  UpdateService service() const;
  // The same, with the content hosts an operation that fetches content takes its bytes from: the host list is
  // asked of the service first; when that fails, the last accepted list (or the built-in one) holds.
  UpdateService contentService();
  ContentHosts& contentHosts();
  void followRunningGame();
  void emitGameState(const GameState& state);
  void gameRunning(std::int64_t seconds) override;
  void gameEnded(const platform::ProcessExit& exit, std::int64_t seconds) override;

  platform::Platform& platform_;
  std::mutex contentHostsMutex_;
  std::unique_ptr<ContentHosts> contentHosts_;
  std::atomic<ShellContext*> ctx_{nullptr};
  std::mutex startedMutex_;
  std::condition_variable started_;
  PageEvents events_{ctx_};
  std::shared_ptr<GameFolder> gameFolder_ = std::make_shared<GameFolder>(static_cast<GameFolder::Listener*>(this));
};

}  // namespace varnok

// Starting the game client: it gets the player's token in a file, a session key sealed to this machine, the
// MAC address, and the instruction to connect to the game server under a throw-away nickname. Whoever starts
// it follows it until it ends (the launcher: App). The client lives on its own when the launcher closes; the
// next launcher finds it running.

#include "launch/launch_game.h"

#include <string>

#include <fmt/core.h>

#include "base/ascii.h"
#include "common/crypto.h"
#include "common/files.h"
#include "config/deployment.h"
#include "environment/mirror.h"
#include "environment/runtime_dirs.h"
#include "identity/identity.h"
#include "launch/game_process.h"
#include "log/log.h"
#include "settings/settings.h"
#include "update/verified_manifest.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// The token is a secret: its folder and file are the player's alone (the game runs as the player, also when
// the launcher does not).
void writeTokenFile(const fs::path& gameFolder, const std::string& token) {
  fs::path folder = (gameFolder / "mods" / "deathmatch" / "resources" / "auth").lexically_normal();
  if (auto made = makeDirs(folder, std::filesystem::perms(0700)); !made) {
    logf("Не удалось создать папку для токена: {}", made.error().text());
    return;
  }
  if (auto written = writeWholeFile(folder / "varnok_token.txt", token, std::filesystem::perms(0600)); !written) {
    logf("Не удалось записать токен: {}", written.error().text());
    return;
  }
  if (auto given = platform::handToPlayer(folder, "varnok_token.txt"); !given)
    logf("Не удалось отдать токен игроку: {}", given.error().text());
}

}  // namespace

Result<std::unique_ptr<platform::RunningProcess>> startGame(platform::Platform& platform, const UpdateService& service,
                                                            const std::string& token) {
  auto folder = chosenGameFolder(platform.folders);
  if (!folder || folder->empty()) {
    service.report("launch_game", "Папка игры не выбрана", folder ? nullptr : &folder.error());
    return fail("папка игры не выбрана. Настройте путь в настройках");
  }
  fs::path game = gameExecutable(*folder).parent_path();

  if (auto mirrored =
          ensureProgramDataCore(*folder, platform.folders.programDataRoot(), lastVerifiedManifest(platform));
      !mirrored)
    logf("⚠️ EnsureProgramDataCore: {}", mirrored.error().text());
  if (auto repaired = ensureRuntimeDirs(*folder); !repaired)
    logf("⚠️ EnsureRuntimeDirs: {}", repaired.error().text());

  auto sessionKey = prepareSessionKey(platform.machine);
  if (!sessionKey) return fail(Error::wrap("ошибка подготовки ключа", sessionKey.error()));

  writeTokenFile(game, token);

  // The interface may have gone since the key was sealed; the client then gets an empty MAC.
  auto mac = getMACAddress(platform.machine);
  auto nickBytes = randomBytes(4);
  if (!nickBytes) return fail(Error::wrap("ошибка генерации ника", nickBytes.error()));
  const std::string nickDigits = asciiUpper(toHex(*nickBytes));

  GameStart start{
      .gameFolder = game,
      .sessionKey = *sessionKey,
      .mac = mac ? *mac : std::string(),
      .nickname = "Player_" + nickDigits,
      .server = deployment().gameServerAddress,
  };
  auto process = gameProcessCommand(start, platform.processes.environment());
  auto started = platform.processes.startFollowed(process);
  if (!started) {
    service.report("launch_game", "Не удалось запустить Multi Theft Auto.exe", &started.error());
    return fail(started.error());
  }
  return started;
}

}  // namespace varnok

// Starting the game client: it gets the player's token in a file, a session key sealed to this machine, the
// MAC address, and the instruction to connect to the game server under a throw-away nickname. The launcher
// starts it and lets it live on its own.

#include <cctype>
#include <string>

#include <fmt/core.h>

#include "app/app.h"
#include "base/text_path.h"
#include "common/crypto.h"
#include "common/files.h"
#include "config/deployment.h"
#include "identity/identity.h"
#include "launch/game_process.h"
#include "log/log.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// The token is a secret: its folder and file are the user's alone.
void writeTokenFile(const fs::path& gameFolder, const std::string& token) {
  fs::path folder = (gameFolder / "mods" / "deathmatch" / "resources" / "auth").lexically_normal();
  if (auto made = makeDirs(folder, std::filesystem::perms(0700)); !made) {
    logf("Не удалось создать папку для токена: {}", made.error().text());
    return;
  }
  if (auto written = writeWholeFile(folder / "varnok_token.txt", token, std::filesystem::perms(0600)); !written)
    logf("Не удалось записать токен: {}", written.error().text());
}

}  // namespace

Status App::LaunchGame(const std::string& token) {
  auto folder = GetGameFolder();
  if (!folder || folder->empty()) {
    reportError("launch_game", "Папка игры не выбрана", folder ? nullptr : &folder.error());
    return fail("папка игры не выбрана. Настройте путь в настройках");
  }
  // The game folder the client runs in; a trailing separator or "." parts make no difference.
  fs::path game = fs::absolute(toPath(*folder)).lexically_normal();
  if (!game.has_filename()) game = game.parent_path();

  if (auto mirrored = EnsureProgramDataCore(*folder); !mirrored)
    logf("⚠️ EnsureProgramDataCore: {}", mirrored.error().text());
  if (auto repaired = EnsureRuntimeDirs(*folder); !repaired)
    logf("⚠️ EnsureRuntimeDirs: {}", repaired.error().text());

  auto sessionKey = prepareSessionKey(platform_.machine);
  if (!sessionKey) return fail(Error::wrap("ошибка подготовки ключа", sessionKey.error()));

  writeTokenFile(game, token);

  // The interface may have gone since the key was sealed; the client then gets an empty MAC.
  auto mac = getMACAddress(platform_.machine);
  auto nickBytes = randomBytes(4);
  if (!nickBytes) return fail(Error::wrap("ошибка генерации ника", nickBytes.error()));
  std::string nickDigits = toHex(*nickBytes);
  for (char& c : nickDigits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  GameStart start{
      .gameFolder = game,
      .sessionKey = *sessionKey,
      .mac = mac ? *mac : std::string(),
      .nickname = "Player_" + nickDigits,
      .server = deployment().gameServerAddress,
  };
  auto process = gameProcessCommand(start, platform_.processes.environment());
  if (auto started = platform_.processes.startDetached(process); !started) {
    reportError("launch_game", "Не удалось запустить Multi Theft Auto.exe", &started.error());
    return started;
  }
  return {};
}

}  // namespace varnok

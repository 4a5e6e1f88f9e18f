// Starting the game client: it gets the player's token in a file, a session key sealed to this machine, the
// MAC address, and the instruction to connect to the game server under a throw-away nickname. The launcher
// starts it and lets it live on its own.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/app.h"
#include "common/crypto.h"
#include "common/files.h"
#include "config/deployment.h"
#include "identity/identity.h"
#include "log/log.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The token is a secret: its folder and file are the user's alone.
void writeTokenFile(const fs::path& gameFolder, const std::string& token) {
  fs::path folder = (gameFolder / "mods" / "deathmatch" / "resources" / "auth").lexically_normal();
  if (auto made = makeDirs(folder, 0700); !made) {
    logf("Не удалось создать папку для токена: {}", made.error().text());
    return;
  }
  if (auto written = writeWholeFile(folder / "varnok_token.txt", token, 0600); !written)
    logf("Не удалось записать токен: {}", written.error().text());
}

// The launcher's environment with our two variables last. Windows names are case-insensitive, so an
// entry of the same name in any case would shadow ours: those go.
std::vector<std::string> clientEnvironment(std::vector<std::string> env, const std::string& server) {
  const std::vector<std::string> ours = {"MTA_CUSTOM_MENU=1", "MTA_CONNECT=" + server};
  std::erase_if(env, [&](const std::string& entry) {
    std::string name = upper(entry.substr(0, entry.find('=')));
    return std::any_of(ours.begin(), ours.end(), [&](const std::string& o) { return o.starts_with(name + "="); });
  });
  env.insert(env.end(), ours.begin(), ours.end());
  return env;
}

}  // namespace

Status App::LaunchGame(const std::string& token) {
  auto folder = GetGameFolder();
  if (!folder || folder->empty()) {
    reportError("launch_game", "Папка игры не выбрана", folder ? nullptr : &folder.error());
    return fail("папка игры не выбрана. Настройте путь в настройках");
  }
  // The game folder the client runs in; a trailing separator or "." parts make no difference.
  fs::path game = fs::absolute(fs::path(*folder)).lexically_normal();
  if (!game.has_filename()) game = game.parent_path();

  if (auto mirrored = EnsureProgramDataCore(*folder); !mirrored)
    logf("⚠️ EnsureProgramDataCore: {}", mirrored.error().text());
  if (auto repaired = EnsureRuntimeDirs(*folder); !repaired) logf("⚠️ EnsureRuntimeDirs: {}", repaired.error().text());

  auto sessionKey = prepareSessionKey(platform_.machine);
  if (!sessionKey) return fail(Error::wrap("ошибка подготовки ключа", sessionKey.error()));

  writeTokenFile(game, token);

  // The interface may have gone since the key was sealed; the client then gets an empty MAC.
  auto mac = getMACAddress(platform_.machine);
  auto nickBytes = randomBytes(4);
  if (!nickBytes) return fail(Error::wrap("ошибка генерации ника", nickBytes.error()));
  const std::string& server = deployment().gameServerAddress;

  platform::ProcessSpec spec;
  spec.program = game / "Multi Theft Auto.exe";
  spec.args = {
      "--session-key=" + *sessionKey, "--mac=" + (mac ? upper(*mac) : std::string()), "--custom-menu",
      "--connect=" + server,          "--nick",                                        "Player_" + upper(toHex(*nickBytes)),
  };
  spec.env = clientEnvironment(platform_.processes.environment(), server);
  spec.workingDir = game;
  spec.hidden = true;
  if (auto started = platform_.processes.startDetached(spec); !started) {
    reportError("launch_game", "Не удалось запустить Multi Theft Auto.exe", &started.error());
    return started;
  }
  return {};
}

}  // namespace varnok

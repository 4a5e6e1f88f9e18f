#include "launch/game_process.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/text_path.h"

namespace varnok {
namespace {

constexpr char kExecutableName[] = "Multi Theft Auto.exe";

std::vector<std::string> clientEnvironment(std::vector<std::string> env, const std::string& server) {
  const std::vector<std::string> ours = {"MTA_CUSTOM_MENU=1", "MTA_CONNECT=" + server};
  std::erase_if(env, [&](const std::string& entry) {
    std::string name = asciiUpper(entry.substr(0, entry.find('=')));
    return std::any_of(ours.begin(), ours.end(), [&](const std::string& o) { return o.starts_with(name + "="); });
  });
  env.insert(env.end(), ours.begin(), ours.end());
  return env;
}

}  // namespace

std::filesystem::path gameExecutable(const std::string& gameFolder) {
  auto folder = std::filesystem::absolute(toPath(gameFolder)).lexically_normal();
  // Normalising "C:/mta/." leaves "C:/mta/", whose file name is empty; the parent path is then
  // "C:/mta".
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder / kExecutableName;
}

platform::ProcessCommand gameProcessCommand(const GameStart& start, std::vector<std::string> launcherEnvironment) {
  platform::ProcessCommand process;
  process.program = start.gameFolder / kExecutableName;
  process.args = {
      "--session-key=" + start.sessionKey, "--mac=" + asciiUpper(start.mac), "--custom-menu",
      "--connect=" + start.server,         "--nick",                         start.nickname,
  };
  process.env = clientEnvironment(std::move(launcherEnvironment), start.server);
  process.workingDir = start.gameFolder;
  process.hidden = true;
  process.asPlayer = true;
  return process;
}

}  // namespace varnok

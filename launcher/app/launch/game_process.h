#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace varnok {

// Everything the game client is started with, once the launcher has prepared it.
struct GameStart {
  std::filesystem::path gameFolder;
  std::string sessionKey;  // sealed to this machine, Base64
  std::string mac;         // the machine's MAC text; empty when no interface qualifies
  std::string nickname;
  std::string server;      // host:port of the game server
};

// The client's executable in the game folder given as text; a trailing separator or "." parts make no
// difference.
std::filesystem::path gameExecutable(const std::string& gameFolder);

// The client's start: "Multi Theft Auto.exe" in the game folder with its six arguments, the launcher's
// environment with MTA_CUSTOM_MENU and MTA_CONNECT set last (same-named entries in any case removed, as
// Windows names ignore case), the game folder as working folder, and no window of its own; started as the
// player, whatever rights the launcher runs with.
platform::ProcessCommand gameProcessCommand(const GameStart& start, std::vector<std::string> launcherEnvironment);

}  // namespace varnok

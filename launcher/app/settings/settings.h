#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// The launcher's own data folder: the application data folder + "Varnok".
std::filesystem::path launcherDataFolder(const platform::Folders& folders);

// The settings file's exact written form: {"game_path":"<path>"} with the program's JSON escapes.
std::string encodeSettings(const std::string& gamePath);

// Reads the settings file's text: an object whose members are all texts (any order, any white space;
// other members ignored), or the literal null. Returns the game folder, or nothing when there is none.
// Fails with "ошибка чтения конфига" for anything else.
Result<std::optional<std::string>> decodeSettings(const std::string& text);

}  // namespace varnok

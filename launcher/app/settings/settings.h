#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// The launcher's own data folder: the application data folder + "Varnok".
std::filesystem::path launcherDataFolder(const platform::Folders& folders);

// How many files the per-file download fetches at once: the player picks 1 (one after another), 3 or 6 in
// the settings panel; any count in [1, kMaxDownloadThreads] works.
constexpr int kDefaultDownloadThreads = 6;
constexpr int kMaxDownloadThreads = 6;

// The cap on the download speed, in МБ/с: 0 for none (the default), else from kMinDownloadSpeedLimit to
// kMaxDownloadSpeedLimit.
constexpr double kMinDownloadSpeedLimit = 0.1;
constexpr double kMaxDownloadSpeedLimit = 10000;

// What the settings file holds. A member the player never set is absent from the file.
struct LauncherSettings {
  std::optional<std::string> gamePath = std::nullopt;
  std::optional<int> downloadThreads = std::nullopt;
  std::optional<double> downloadSpeedLimit = std::nullopt;
  bool operator==(const LauncherSettings&) const = default;
};

// The game folder the player chose; fails with kNoGameFolder while there is none, or with why the settings file
// could not be read.
inline constexpr const char* kNoGameFolder = "папка игры не выбрана";
Result<std::string> chosenGameFolder(const platform::Folders& folders);
// Saves the player's choice of game folder, keeping their other choice.
Status saveGameFolder(const platform::Folders& folders, const std::string& gameFolder);
// How many files the per-file download fetches at once: the player's choice, else kDefaultDownloadThreads.
int chosenDownloadThreads(const platform::Folders& folders);
// Saves the player's choice (1 to kMaxDownloadThreads), keeping the other choices.
Status saveDownloadThreads(const platform::Folders& folders, std::int64_t count);
// The player's cap on the download speed in МБ/с, 0 for none; a file without one, or one that cannot be
// read, has none.
double chosenDownloadSpeedLimit(const platform::Folders& folders);
// Saves the player's cap (0, or kMinDownloadSpeedLimit to kMaxDownloadSpeedLimit), keeping the other choices.
Status saveDownloadSpeedLimit(const platform::Folders& folders, double megabytesPerSecond);

// The settings file's exact written form: {"game_path":"<path>"} with the program's JSON escapes, followed
// by ,"download_threads":"<count>" once the player has chosen a count and ,"download_speed_limit":"<МБ/с>"
// once they have chosen a cap (every member is a text).
std::string encodeSettings(const LauncherSettings& settings);
inline std::string encodeSettings(const std::string& gamePath) { return encodeSettings(LauncherSettings{.gamePath = gamePath}); }

// Reads the settings file's text: an object whose members are all texts (any order, any white space;
// other members ignored), or the literal null. A "download_threads" that is not a count in range, a
// "download_speed_limit" that is not a cap in range, reads as not chosen. Fails with "ошибка чтения конфига" for anything else.
Result<LauncherSettings> decodeSettings(const std::string& text);

}  // namespace varnok

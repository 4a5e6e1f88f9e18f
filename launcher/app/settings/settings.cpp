/*
 * Keeps the player's choices in one JSON file in the launcher's data folder. Nothing is cached: a
 * reader decodes the file anew, so it sees what the last save wrote. A save takes the process-wide
 * mutex, decodes the present text, changes one member and writes the whole object back. Numbers
 * are stored as texts and meet the same range limits when saved and when decoded, so a file edited
 * by hand can't bring in a number that a save would refuse.
 */
#include "settings/settings.h"

#include <charconv>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "json/json_writer.h"

namespace varnok {
namespace {

constexpr const char* kSettingsFile = "launcher_config.json";

// The whole text must be one decimal count: from_chars stops at the first character it can't use,
// and the comparison with the text's end refuses any rest. "3" gives 3; "3x", " 3", an empty text
// and "7" (above kMaxDownloadThreads) give nothing.
std::optional<int> threadCount(const std::string& text) {
  int count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (count < 1 || count > kMaxDownloadThreads) return std::nullopt;
  return count;
}

// Zero lies below the minimum yet is allowed, as it stands for no cap; 0.05 is refused. NaN fails
// these comparisons, so it is refused too.
bool speedLimitInRange(double megabytesPerSecond) {
  return megabytesPerSecond == 0 ||
         (megabytesPerSecond >= kMinDownloadSpeedLimit && megabytesPerSecond <= kMaxDownloadSpeedLimit);
}

// The fixed format takes no exponent: "1e3" stops at the "e" and is refused, while "1000" is read.
// from_chars ignores the locale, so the decimal sign is a point on any machine.
std::optional<double> speedLimit(const std::string& text) {
  double limit = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size() || !speedLimitInRange(limit)) return std::nullopt;
  return limit;
}

// The file's whole text, or nothing when it cannot be read (missing, no access).
std::optional<std::string> readSettingsText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

// Saves change one member and keep the other: two saves of this process never interleave their reading and
// writing, so neither loses the other's member.
std::mutex& saveMutex() {
  static std::mutex mutex;
  return mutex;
}

// Saves a change of the player's choices. A file that is there but unreadable holds the game folder in some
// form: it is left for the player to see rather than replaced.
Status saveChoice(const platform::Folders& folders, const std::function<void(LauncherSettings&)>& change) {
  auto folder = launcherDataFolder(folders);
  // Held from the read to the write. The mutex isn't recursive, so `change` must not call a save
  // function itself.
  std::lock_guard lock(saveMutex());
  LauncherSettings settings;
  if (auto text = readSettingsText(folder / kSettingsFile)) {
    auto read = decodeSettings(*text);
    if (!read) return fail(read.error());
    settings = *read;
  }
  change(settings);
  if (auto made = makeDirs(folder, std::filesystem::perms(0700)); !made) return fail(made.error());
  return writeWholeFile(folder / kSettingsFile, encodeSettings(settings), std::filesystem::perms(0600));
}

}  // namespace

std::filesystem::path launcherDataFolder(const platform::Folders& folders) { return folders.appData() / "Varnok"; }

std::string encodeSettings(const LauncherSettings& settings) {
  std::string out = "{";
  auto member = [&](const char* key, const std::string& text) {
    // Before the first member `out` holds only the opening brace, so a size above 1 means a comma
    // is due, whichever members are absent.
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":", key);
    appendJsonString(out, text);
  };
  if (settings.gamePath) member("game_path", *settings.gamePath);
  if (settings.downloadThreads) member("download_threads", std::to_string(*settings.downloadThreads));
  // fmt writes the shortest text that reads back as the same double (2.5 gives "2.5"), and within
  // the permitted range it uses no exponent, which speedLimit would refuse.
  if (settings.downloadSpeedLimit) member("download_speed_limit", fmt::format("{}", *settings.downloadSpeedLimit));
  out += '}';
  return out;
}

Result<LauncherSettings> decodeSettings(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return fail("ошибка чтения конфига");
  if (parsed.is_null()) return LauncherSettings{};
  if (!parsed.is_object()) return fail("ошибка чтения конфига");
  LauncherSettings settings;
  for (const auto& [key, value] : parsed.items()) {
    // Applies to unknown members too, and comes before get, which throws on another type.
    // {"download_threads":3} fails as a whole, while {"download_threads":"9"} only leaves the
    // count unset.
    if (!value.is_string()) return fail("ошибка чтения конфига");
    if (key == "game_path") settings.gamePath = value.get<std::string>();
    if (key == "download_threads") settings.downloadThreads = threadCount(value.get<std::string>());
    if (key == "download_speed_limit") settings.downloadSpeedLimit = speedLimit(value.get<std::string>());
  }
  return settings;
}

Result<std::string> chosenGameFolder(const platform::Folders& folders) {
  auto text = readSettingsText(launcherDataFolder(folders) / kSettingsFile);
  if (!text) return fail(kNoGameFolder);
  auto settings = decodeSettings(*text);
  if (!settings) return fail(settings.error());
  if (!settings->gamePath || settings->gamePath->empty()) return fail(kNoGameFolder);
  return *settings->gamePath;
}

Status saveGameFolder(const platform::Folders& folders, const std::string& gameFolder) {
  auto folder = launcherDataFolder(folders);
  std::lock_guard lock(saveMutex());
  // The player's other choices stay; a file that cannot be read has none to keep.
  LauncherSettings settings;
  // Unlike in saveChoice, a text that can't be decoded doesn't stop this save: the new file then
  // holds the game folder alone, so choosing a folder gets the player past a damaged file.
  if (auto text = readSettingsText(folder / kSettingsFile))
    if (auto read = decodeSettings(*text)) settings = *read;
  settings.gamePath = gameFolder;
  if (auto made = makeDirs(folder, std::filesystem::perms(0700)); !made) return fail(made.error());
  return writeWholeFile(folder / kSettingsFile, encodeSettings(settings), std::filesystem::perms(0600));
}

int chosenDownloadThreads(const platform::Folders& folders) {
  auto text = readSettingsText(launcherDataFolder(folders) / kSettingsFile);
  if (!text) return kDefaultDownloadThreads;
  auto settings = decodeSettings(*text);
  if (!settings || !settings->downloadThreads) return kDefaultDownloadThreads;
  return *settings->downloadThreads;
}

Status saveDownloadThreads(const platform::Folders& folders, std::int64_t count) {
  // Tested on the 64-bit value, before the cast to int, so a huge count can't be cut down to one
  // in range.
  if (count < 1 || count > kMaxDownloadThreads)
    return fail(fmt::format("число потоков загрузки должно быть от 1 до {}", kMaxDownloadThreads));
  return saveChoice(folders, [&](LauncherSettings& settings) { settings.downloadThreads = static_cast<int>(count); });
}

double chosenDownloadSpeedLimit(const platform::Folders& folders) {
  auto text = readSettingsText(launcherDataFolder(folders) / kSettingsFile);
  if (!text) return 0;
  auto settings = decodeSettings(*text);
  // A damaged file means no cap here rather than an error; chosenGameFolder is the reader that
  // reports it.
  if (!settings || !settings->downloadSpeedLimit) return 0;
  return *settings->downloadSpeedLimit;
}

Status saveDownloadSpeedLimit(const platform::Folders& folders, double megabytesPerSecond) {
  if (!speedLimitInRange(megabytesPerSecond))
    return fail(fmt::format("ограничение скорости должно быть 0 (без ограничения) или от {} до {} МБ/с",
                            kMinDownloadSpeedLimit, kMaxDownloadSpeedLimit));
  return saveChoice(folders, [&](LauncherSettings& settings) { settings.downloadSpeedLimit = megabytesPerSecond; });
}

}  // namespace varnok

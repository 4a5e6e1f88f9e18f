#include "settings/settings.h"

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "json/json_writer.h"

namespace varnok {
namespace {

constexpr const char* kSettingsFile = "launcher_config.json";

std::optional<int> threadCount(const std::string& text) {
  int count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (count < 1 || count > kMaxDownloadThreads) return std::nullopt;
  return count;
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

}  // namespace

std::filesystem::path launcherDataFolder(const platform::Folders& folders) { return folders.appData() / "Varnok"; }

std::string encodeSettings(const LauncherSettings& settings) {
  std::string out = "{";
  if (settings.gamePath) {
    out += "\"game_path\":";
    appendJsonString(out, *settings.gamePath);
  }
  if (settings.downloadThreads) {
    if (settings.gamePath) out += ',';
    out += "\"download_threads\":";
    appendJsonString(out, std::to_string(*settings.downloadThreads));
  }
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
    if (!value.is_string()) return fail("ошибка чтения конфига");
    if (key == "game_path") settings.gamePath = value.get<std::string>();
    if (key == "download_threads") settings.downloadThreads = threadCount(value.get<std::string>());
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
  // The player's other choice stays; a file that cannot be read has none to keep.
  LauncherSettings settings;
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
  if (count < 1 || count > kMaxDownloadThreads)
    return fail(fmt::format("число потоков загрузки должно быть от 1 до {}", kMaxDownloadThreads));
  auto folder = launcherDataFolder(folders);
  std::lock_guard lock(saveMutex());
  LauncherSettings settings;
  // A file that is there but unreadable holds the game folder in some form: it is left for the player to
  // see rather than replaced.
  if (auto text = readSettingsText(folder / kSettingsFile)) {
    auto read = decodeSettings(*text);
    if (!read) return fail(read.error());
    settings = *read;
  }
  settings.downloadThreads = static_cast<int>(count);
  if (auto made = makeDirs(folder, std::filesystem::perms(0700)); !made) return fail(made.error());
  return writeWholeFile(folder / kSettingsFile, encodeSettings(settings), std::filesystem::perms(0600));
}

}  // namespace varnok

#include "settings/settings.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "common/files.h"
#include "json/json_writer.h"
#include "log/log.h"

namespace varnok {
namespace {

constexpr const char* kSettingsFile = "launcher_config.json";
constexpr const char* kNoFolder = "папка игры не выбрана";
constexpr const char* kPickerTitle = "Выберите папку для установки игры";

}  // namespace

std::filesystem::path launcherDataFolder(const platform::Folders& folders) { return folders.appData() / "Varnok"; }

std::string encodeSettings(const std::string& gamePath) {
  std::string out = "{\"game_path\":";
  appendJsonString(out, gamePath);
  out += '}';
  return out;
}

Result<std::optional<std::string>> decodeSettings(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return fail("ошибка чтения конфига");
  if (parsed.is_null()) return std::optional<std::string>{};
  if (!parsed.is_object()) return fail("ошибка чтения конфига");
  std::optional<std::string> gamePath;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return fail("ошибка чтения конфига");
    if (key == "game_path") gamePath = value.get<std::string>();
  }
  return gamePath;
}

Result<std::string> App::GetGameFolder() {
  std::ifstream in(launcherDataFolder(platform_.folders) / kSettingsFile, std::ios::binary);
  if (!in) return fail(kNoFolder);
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return fail(kNoFolder);
  auto folder = decodeSettings(content.str());
  if (!folder) return fail(folder.error());
  if (!*folder || (*folder)->empty()) return fail(kNoFolder);
  return **folder;
}

Result<std::string> App::SelectGameFolder() {
  ShellContext* shell = ctx();
  if (!shell) return fail("окно лаунчера ещё не готово");
  auto chosen = shell->pickFolder(kPickerTitle);
  if (!chosen) return fail(chosen.error());
  if (chosen->empty()) return std::string();

  auto folder = launcherDataFolder(platform_.folders);
  if (auto made = makeDirs(folder, std::filesystem::perms(0700)); !made) return fail(made.error());
  if (auto saved = writeWholeFile(folder / kSettingsFile, encodeSettings(*chosen), std::filesystem::perms(0600));
      !saved)
    return fail(saved.error());
  // The client finds its folder through the registry; a failure there does not undo the choice.
  if (auto registered = EnsureRegistryKeys(*chosen); !registered)
    logf("Не удалось записать ключи реестра: {}", registered.error().text());
  return *chosen;
}

Status App::OpenGameFolder() {
  auto folder = GetGameFolder();
  if (!folder || folder->empty()) return fail(kNoFolder);
  return platform_.desktop.openFolder(*folder);
}

}  // namespace varnok

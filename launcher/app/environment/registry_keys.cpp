// The game client and GTA San Andreas find their folder through three machine-wide registry keys. They are
// read by 32-bit programs, so the paths name the WOW6432Node view literally.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "environment/registry_keys.h"

namespace varnok {
namespace {

constexpr const char* kMtaKey = "SOFTWARE\\WOW6432Node\\Multi Theft Auto: San Andreas All\\1.7";
constexpr const char* kCommonKey = "SOFTWARE\\WOW6432Node\\Multi Theft Auto: San Andreas All\\Common";
constexpr const char* kRockstarKey = "SOFTWARE\\WOW6432Node\\Rockstar Games\\GTA San Andreas\\Installation";

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Length of a leading drive ("C:") or share ("\\host\share") that cleaning must leave alone.
std::size_t volumeLength(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return 2;
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    std::size_t host = path.find_first_of("\\/", 2);
    if (host == std::string::npos || host + 1 >= path.size() || isSeparator(path[host + 1])) return 0;
    std::size_t share = path.find_first_of("\\/", host + 1);
    return share == std::string::npos ? path.size() : share;
  }
  return 0;
}

// Joins the names to the folder with single backslashes and cleans the result the way Windows paths are
// cleaned: either slash separates, doubled separators and "." parts go, ".." takes the part before it.
std::string joinWindowsPath(const std::string& folder, std::initializer_list<std::string_view> names) {
  std::string path = folder;
  for (std::string_view name : names) {
    if (!path.empty()) path += '\\';
    path += name;
  }
  std::size_t volume = volumeLength(path);
  std::string out = path.substr(0, volume);
  for (char& c : out)
    if (c == '/') c = '\\';
  bool rooted = volume < path.size() && isSeparator(path[volume]);
  std::vector<std::string> parts;
  std::size_t i = volume;
  while (i < path.size()) {
    std::size_t end = i;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    std::string part = path.substr(i, end - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  if (rooted) out += '\\';
  for (std::size_t p = 0; p < parts.size(); ++p) out += (p ? "\\" : "") + parts[p];
  return out;
}

}  // namespace

std::vector<ClientRegistryKey> clientRegistryKeys(const std::string& gameFolder) {
  return {
      {kMtaKey,
       "не удалось создать ключ 1.7",
       {
           {"InstallDir", gameFolder},
           {"Last Install Location", gameFolder},
           {"Last Run Location", gameFolder},
           {"Last Run Path", joinWindowsPath(gameFolder, {"Multi Theft Auto.exe"})},
           {"Last Run Path Version", "1.7n"},
           {"Version", "1.7-custom.0.000"},
       }},
      {kCommonKey,
       "не удалось создать ключ Common",
       {
           {"GTA:SA Path", gameFolder},
           {"File Cache Path", joinWindowsPath(gameFolder, {"mods", "deathmatch"})},
       }},
      {kRockstarKey,
       "не удалось создать ключ Rockstar",
       {
           {"ExePath", joinWindowsPath(gameFolder, {"gta_sa.exe"})},
           {"InstallDir", gameFolder},
       }},
  };
}

Status ensureRegistryKeys(platform::Registry& registry, const std::string& gameFolder) {
  for (const ClientRegistryKey& wanted : clientRegistryKeys(gameFolder)) {
    auto key = registry.createKey(wanted.path);
    if (!key) return fail(Error::wrap(wanted.failure, key.error()));
    // Only opening a key can fail the whole: a value that can't be written is left out and the next follows.
    for (const auto& [name, data] : wanted.values) (void)(*key)->setString(name, data);
  }
  return {};
}

bool clientRegistryKeysInPlace(platform::Registry& registry, const std::string& gameFolder) {
  for (const ClientRegistryKey& wanted : clientRegistryKeys(gameFolder))
    for (const auto& [name, data] : wanted.values) {
      auto stored = registry.readString(wanted.path, name);
      if (!stored || !*stored || **stored != data) return false;
    }
  return true;
}

}  // namespace varnok

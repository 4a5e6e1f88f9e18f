#include "environment/runtime_dirs.h"

#include <array>

#include "base/text_path.h"
#include "common/files.h"
#include "log/log.h"

namespace varnok {
namespace {

// Folders the client expects to find inside the game folder and never creates itself.
constexpr std::array<const char*, 6> kRuntimeDirs = {
    "MTA/logs", "MTA/dumps", "MTA/dumps/private", "MTA/cef/cache", "mods/deathmatch/priv", "mods/deathmatch/logs",
};

constexpr std::string_view kServerIds = R"(<?xml version="1.0"?><server_ids></server_ids>)";

}  // namespace

Status ensureRuntimeDirs(const std::string& gameFolder) {
  std::filesystem::path game = toPath(gameFolder);
  for (const char* dir : kRuntimeDirs) {
    std::filesystem::path folder = game / dir;
    if (auto made = makeDirs(folder, std::filesystem::perms(0755), game); !made)
      logf("не создать {}: {}", toText(folder), made.error().text());
  }
  // The client keeps its own server list here; one that is there, whatever it holds, is the client's.
  std::filesystem::path serverIds = game / "mods/deathmatch/priv/server-ids.xml";
  // Only into a real folder of the game folder: a link in its place would take the file elsewhere.
  std::error_code ec;
  if (makeDirs(serverIds.parent_path(), std::filesystem::perms(0755), game) &&
      platform::entryKind(serverIds, ec) == platform::EntryKind::missing && !ec)
    (void)writeWholeFile(serverIds, kServerIds, std::filesystem::perms(0644));
  logf("✅ Runtime dirs созданы");
  return {};
}

}  // namespace varnok

#include "system/game_folder_check.h"

#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/text_path.h"
#include "common/case_folding.h"
#include "platform/platform.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using platform::ReservedFolder;

// The path's names after its root, case folded: Windows compares paths without regard to case, and folding
// here too only refuses more on Linux.
std::vector<std::string> foldedParts(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path.relative_path())
    if (!part.empty()) parts.push_back(foldCase(toText(part)));
  return parts;
}

bool sameRoot(const fs::path& a, const fs::path& b) {
  return foldCase(toText(a.root_name())) == foldCase(toText(b.root_name()));
}

bool withinReach(const fs::path& folder, const ReservedFolder& reserved) {
  if (!sameRoot(folder, reserved.path)) return false;
  const std::vector<std::string> inner = foldedParts(folder), outer = foldedParts(reserved.path);
  if (inner.size() < outer.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) return false;
  const std::size_t below = inner.size() - outer.size();
  switch (reserved.reach) {
    case ReservedFolder::Reach::itself:
      return below == 0;
    case ReservedFolder::Reach::children:
      return below <= 1;
    case ReservedFolder::Reach::tree:
      return true;
  }
  return true;
}

}  // namespace

Status checkGameFolder(const fs::path& folder) {
  const std::string shown = toText(folder);
  // First whether the folder is local at all: "\\server\share\game" is no full path to the standard library.
  if (auto local = platform::checkLocalFixedDrive(folder); !local) return fail(local.error());
  if (!folder.is_absolute()) return fail(fmt::format("папка игры указана не полным путём: {}", shown));
  for (const fs::path& part : folder.relative_path())
    if (part == "." || part == "..") return fail(fmt::format("в пути папки игры есть «.» или «..»: {}", shown));
  if (foldedParts(folder).empty()) return fail(fmt::format("папка игры не может быть корнем диска: {}", shown));
  for (const ReservedFolder& reserved : platform::reservedFolders())
    if (withinReach(folder, reserved))
      return fail(fmt::format("папка игры {} — системная папка ({})", shown, toText(reserved.path)));

  // Every part from the root down must be a real folder: a link anywhere on the way could be turned elsewhere
  // after this check.
  fs::path walked = folder.root_path();
  for (const fs::path& part : folder.relative_path()) {
    if (part.empty()) continue;
    walked /= part;
    std::error_code error;
    switch (platform::entryKind(walked, error)) {
      case platform::EntryKind::folder:
        break;
      case platform::EntryKind::link:
        return fail(fmt::format("в пути папки игры есть ссылка: {}", toText(walked)));
      case platform::EntryKind::missing:
        return fail(fmt::format("папка игры не найдена: {}", toText(walked)));
      default:
        if (error) return fail(fmt::format("не удалось проверить {}: {}", toText(walked), error.message()));
        return fail(fmt::format("{} — не папка", toText(walked)));
    }
  }
  return {};
}

}  // namespace varnok

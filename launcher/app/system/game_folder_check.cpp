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

// A folder's name in a refusal: "папка игры" as the subject, "папки игры" after "в пути".
struct FolderNames {
  const char* subject;
  const char* of;
};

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

// The form a folder of the launcher's must have in any job, named in the job's own words: a full path on a
// local fixed drive, without "." or ".." parts, not a drive's root.
Status checkPathForm(const fs::path& folder, const FolderNames& names) {
  const std::string shown = toText(folder);
  // First whether the folder is local at all: "\\server\share\game" is no full path to the standard library.
  if (auto local = platform::checkLocalFixedDrive(folder); !local) return fail(local.error());
  if (!folder.is_absolute()) return fail(fmt::format("{} указана не полным путём: {}", names.subject, shown));
  for (const fs::path& part : folder.relative_path())
    if (part == "." || part == "..") return fail(fmt::format("в пути {} есть «.» или «..»: {}", names.of, shown));
  if (foldedParts(folder).empty()) return fail(fmt::format("{} не может быть корнем диска: {}", names.subject, shown));
  return {};
}

// Every part of the path from the root down must be a real folder: a link anywhere on the way could be
// turned elsewhere after this check.
Status checkNoLinkOnPath(const fs::path& folder, const FolderNames& names) {
  fs::path walked = folder.root_path();
  for (const fs::path& part : folder.relative_path()) {
    if (part.empty()) continue;
    walked /= part;
    std::error_code error;
    switch (platform::entryKind(walked, error)) {
      case platform::EntryKind::folder:
        break;
      case platform::EntryKind::link:
        return fail(fmt::format("в пути {} есть ссылка: {}", names.of, toText(walked)));
      case platform::EntryKind::missing:
        return fail(fmt::format("{} не найдена: {}", names.subject, toText(walked)));
      default:
        if (error) return fail(fmt::format("не удалось проверить {}: {}", toText(walked), error.message()));
        return fail(fmt::format("{} — не папка", toText(walked)));
    }
  }
  return {};
}

}  // namespace

Status checkGameFolder(const fs::path& folder) {
  const FolderNames names{"папка игры", "папки игры"};
  if (auto form = checkPathForm(folder, names); !form) return form;
  for (const ReservedFolder& reserved : platform::reservedFolders())
    if (withinReach(folder, reserved))
      return fail(fmt::format("папка игры {} — системная папка ({})", toText(folder), toText(reserved.path)));
  return checkNoLinkOnPath(folder, names);
}

Status checkStagingFolder(const fs::path& folder) {
  const FolderNames names{"папка обновления лаунчера", "папки обновления лаунчера"};
  if (auto form = checkPathForm(folder, names); !form) return form;
  return checkNoLinkOnPath(folder, names);
}

}  // namespace varnok

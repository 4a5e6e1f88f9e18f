#include "update/cleanup.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "page/stage_events.h"
#include "base/text_path.h"
#include "common/files.h"
#include "log/log.h"
#include "update/client_paths.h"
#include "update/verified_manifest.h"

namespace varnok {

namespace fs = std::filesystem;

namespace {

// Marks a folder as a client installation of this launcher. The game folder is whatever the player
// picked, and a cleanup removes every file the manifest does not list: only in a folder that carries
// this mark, or that holds nothing but the client, does the cleanup remove anything. The mark lives in
// the folder itself, so it survives restarts and moves with the folder.
constexpr std::string_view kInstallationMark = ".varnok-client";

std::string walkError(const fs::path& path, const std::error_code& ec) {
  return fmt::format("не удалось прочитать {}: {}", toText(path), ec.message());
}

// Relative path of `path` below the game folder, "/"-form, letter case kept.
Result<std::string> relativeTo(const fs::path& gameFolder, const fs::path& path) {
  // Lexical: the walk built `path` from the game folder, and links must not be resolved.
  fs::path relative = path.lexically_relative(gameFolder);
  if (relative.empty())
    return fail(fmt::format("не удалось определить путь {} относительно {}", toText(path), toText(gameFolder)));
  return slashForm(toText(relative));
}

// The manifest's paths, "/"-form. Where the file system ignores letter case (Windows), the file the check
// found for "mta/x.dll" may be named "MTA/X.dll" on disk: it is that listed file, not a stray one. A name
// that differs from a listed one only in case is kept when it is the same file as the listed path; where
// case matters, the two are different files and the other one goes.
class ListedFiles {
 public:
  explicit ListedFiles(const std::vector<ClientFileInfo>& files) {
    for (const ClientFileInfo& file : files) {
      exact_.insert(slashForm(file.Path));
      byKey_.emplace(lookupKey(file.Path), slashForm(file.Path));
    }
  }

  bool lists(const fs::path& gameFolder, const fs::path& path, const std::string& relative) const {
    if (exact_.contains(relative)) return true;
    auto [first, last] = byKey_.equal_range(lookupKey(relative));
    return std::any_of(first, last, [&](const auto& listed) {
      std::error_code ec;
      return fs::equivalent(path, gameFolder / toPath(listed.second), ec) && !ec;
    });
  }

 private:
  std::unordered_set<std::string> exact_;
  std::unordered_multimap<std::string, std::string> byKey_;
};

// First walk: everything below `folder` that is neither a folder, listed, nor protected, in walk order.
// Links (junctions included) are entries of their own and are never followed.
Status collectStray(const fs::path& gameFolder, const fs::path& folder, const ListedFiles& kept,
                    std::vector<fs::path>& stray) {
  auto entries = folderEntries(folder);
  if (!entries) return fail(Error::wrap(fmt::format("не удалось прочитать {}", toText(folder)), entries.error()));
  for (const FolderEntry& entry : *entries) {
    if (entry.kind == platform::EntryKind::folder) {
      if (auto inner = collectStray(gameFolder, entry.path, kept, stray); !inner) return inner;
      continue;
    }
    auto relative = relativeTo(gameFolder, entry.path);
    if (!relative) return fail(relative.error());
    if (*relative == kInstallationMark || *relative == kGameFolderManifestName || isProtectedRuntimePath(*relative) ||
        kept.lists(gameFolder, entry.path, *relative))
      continue;
    stray.push_back(entry.path);
  }
  return {};
}

// Second walk: removes folders that are empty when the walk reaches them. A folder is looked at before
// its contents, so a folder emptied by this walk goes at the next cleanup: one level per run.
void removeEmptyDirs(const fs::path& gameFolder, const fs::path& folder) {
  auto entries = folderEntries(folder);
  if (!entries) return;
  for (const FolderEntry& entry : *entries) {
    if (entry.kind != platform::EntryKind::folder) continue;
    auto relative = relativeTo(gameFolder, entry.path);
    if (relative && isProtectedRuntimePath(*relative)) continue;
    std::error_code ec;
    fs::directory_iterator listing(entry.path, ec);
    if (ec || listing == fs::directory_iterator()) {
      fs::remove(entry.path, ec);
      continue;
    }
    removeEmptyDirs(gameFolder, entry.path);
  }
}

void removeStray(const fs::path& path) {
  logf("Удаляю лишний файл: {}", toText(path));
  std::error_code ec;
  // A read-only file is removed as well: its write permission comes back first (a link's target is never
  // touched).
  if (platform::entryKind(path, ec) == platform::EntryKind::file &&
      (fs::status(path, ec).permissions() & fs::perms::owner_write) == fs::perms::none && !ec)
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
  bool removed = platform::entryKind(path, ec) == platform::EntryKind::link ? platform::removeLink(path, ec)
                                                                            : fs::remove(path, ec);
  if (!removed && ec) logf("Не удалось удалить {}: {}", toText(path), ec.message());
}

// The files below `folder` whose relative path is `key` ("/"-form, lower case) without regard to letter
// case: the client writes MTA/coreconfig.xml, and not every file system ignores case the way the
// players' does.
std::vector<fs::path> pathsWithoutRegardToCase(const fs::path& folder, std::string_view key) {
  std::size_t slash = key.find('/');
  std::string_view name = key.substr(0, slash);
  std::vector<fs::path> found;
  auto entries = folderEntries(folder);
  if (!entries) return found;
  for (const FolderEntry& entry : *entries) {
    if (lookupKey(toText(entry.path.filename())) != name) continue;
    if (slash == std::string_view::npos) {
      found.push_back(entry.path);
    } else if (entry.kind == platform::EntryKind::folder) {
      auto inner = pathsWithoutRegardToCase(entry.path, key.substr(slash + 1));
      found.insert(found.end(), inner.begin(), inner.end());
    }
  }
  return found;
}

}  // namespace

Status cleanupFiles(EventSink* shell, const UpdateService& service, const std::string& gameFolder,
                    const std::vector<ClientFileInfo>& files) {
  if (files.empty()) {
    logf("CleanupFiles: манифест пустой, очистка не требуется");
    return {};
  }
  const ListedFiles kept(files);

  const fs::path root = toPath(gameFolder);
  std::error_code ec;
  if (!fs::is_directory(fs::status(root, ec)))
    return fail(walkError(root, ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  std::vector<fs::path> stray;
  if (auto walked = collectStray(root, root, kept, stray); !walked) return walked;

  const fs::path mark = root / kInstallationMark;
  if (!fs::exists(fs::symlink_status(mark, ec))) {
    if (!stray.empty()) {
      Error declined(
          fmt::format("папка {} не опознана как папка клиента и хранит файлы, которых нет в манифесте "
                      "({}, например, {}): очистка пропущена, чтобы не удалить чужие файлы",
                      gameFolder, stray.size(), toText(stray.front())));
      // Operators count the players whose client is never cleaned, so the refusal is reported.
      service.report("cleanup_files", "Очистка пропущена: папка игры не опознана как папка клиента", &declined);
      return fail(std::move(declined));
    }
    // Nothing but the client here: from now on the folder is the client's.
    std::ofstream(mark, std::ios::binary)
        << "Папка клиента Varnok: лаунчер удаляет здесь файлы, которых нет в манифесте.\n";
  }

  // Only a cleanup with something to remove is shown: the check runs one before every launch.
  StageCounter removing(shell, "cleanup", "files", static_cast<std::int64_t>(stray.size()));
  if (!stray.empty()) removing.report();
  for (const fs::path& path : stray) {
    removeStray(path);
    removing.advance(1);
  }
  if (!stray.empty()) removing.report();
  removeEmptyDirs(root, root);
  return {};
}

Status resetInstallOnceFiles(const std::string& gameFolder) {
  for (std::string_view key : installOnceFiles) {
    for (const fs::path& path : pathsWithoutRegardToCase(toPath(gameFolder), key)) {
      std::error_code ec;
      if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        logf("reset install-once {}: {}", key, ec.message());
    }
  }
  return {};
}

}  // namespace varnok

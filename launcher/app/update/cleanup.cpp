#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unordered_set>

#include "app/app.h"
#include "app/stage_events.h"
#include "log/log.h"
#include "update/client_paths.h"

namespace varnok {

namespace fs = std::filesystem;

namespace {

// Marks a folder as a client installation of this launcher. The game folder is whatever the player
// picked, and a cleanup removes every file the manifest does not list: only in a folder that carries
// this mark, or that holds nothing but the client, does the cleanup remove anything. The mark lives in
// the folder itself, so it survives restarts and moves with the folder.
constexpr std::string_view kInstallationMark = ".varnok-client";

std::string walkError(const fs::path& path, const std::error_code& ec) {
  return fmt::format("не удалось прочитать {}: {}", path.string(), ec.message());
}

// The names in a folder in lexical order, as the walks visit them.
Result<std::vector<fs::directory_entry>> sortedEntries(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return fail(walkError(folder, ec));
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  return entries;
}

// Relative path of `path` below the game folder, "/"-form, letter case kept.
Result<std::string> relativeTo(const fs::path& gameFolder, const fs::path& path) {
  // Lexical: the walk built `path` from the game folder, and links must not be resolved.
  fs::path relative = path.lexically_relative(gameFolder);
  if (relative.empty()) return fail(fmt::format("не удалось определить путь {} относительно {}", path.string(), gameFolder.string()));
  return slashForm(relative.generic_string());
}

// First walk: everything below `folder` that is neither a folder, listed, nor protected, in walk order.
// Links are entries of their own and are never followed.
Status collectStray(const fs::path& gameFolder, const fs::path& folder, const std::unordered_set<std::string>& kept,
                    std::vector<fs::path>& stray) {
  auto entries = sortedEntries(folder);
  if (!entries) return fail(entries.error());
  for (const fs::directory_entry& entry : *entries) {
    std::error_code ec;
    fs::file_status status = entry.symlink_status(ec);
    if (ec) return fail(walkError(entry.path(), ec));
    if (fs::is_directory(status)) {
      if (auto inner = collectStray(gameFolder, entry.path(), kept, stray); !inner) return inner;
      continue;
    }
    auto relative = relativeTo(gameFolder, entry.path());
    if (!relative) return fail(relative.error());
    if (*relative == kInstallationMark || isProtectedRuntimePath(*relative) || kept.contains(*relative)) continue;
    stray.push_back(entry.path());
  }
  return {};
}

// Second walk: removes folders that are empty when the walk reaches them. A folder is looked at before
// its contents, so a folder emptied by this walk goes at the next cleanup: one level per run.
void removeEmptyDirs(const fs::path& gameFolder, const fs::path& folder) {
  auto entries = sortedEntries(folder);
  if (!entries) return;
  for (const fs::directory_entry& entry : *entries) {
    std::error_code ec;
    if (!fs::is_directory(entry.symlink_status(ec)) || ec) continue;
    auto relative = relativeTo(gameFolder, entry.path());
    if (relative && isProtectedRuntimePath(*relative)) continue;
    fs::directory_iterator listing(entry.path(), ec);
    if (ec || listing == fs::directory_iterator()) {
      fs::remove(entry.path(), ec);
      continue;
    }
    removeEmptyDirs(gameFolder, entry.path());
  }
}

void removeStray(const fs::path& path) {
  logf("Удаляю лишний файл: {}", path.string());
  std::error_code ec;
  // A read-only file is removed as well: its write permission comes back first.
  fs::file_status status = fs::symlink_status(path, ec);
  if (!ec && fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_write) == fs::perms::none)
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
  if (!fs::remove(path, ec) && ec) logf("Не удалось удалить {}: {}", path.string(), ec.message());
}

// The files below `folder` whose relative path is `key` ("/"-form, lower case) without regard to letter
// case: the client writes MTA/coreconfig.xml, and not every file system ignores case the way the
// players' does.
std::vector<fs::path> pathsWithoutRegardToCase(const fs::path& folder, std::string_view key) {
  std::size_t slash = key.find('/');
  std::string_view name = key.substr(0, slash);
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (lookupKey(it->path().filename().string()) != name) continue;
    if (slash == std::string_view::npos) {
      found.push_back(it->path());
    } else {
      auto inner = pathsWithoutRegardToCase(it->path(), key.substr(slash + 1));
      found.insert(found.end(), inner.begin(), inner.end());
    }
  }
  return found;
}

}  // namespace

Status App::CleanupFiles(const std::string& gameFolder, const std::vector<ClientFileInfo>& files) {
  if (files.empty()) {
    logf("CleanupFiles: манифест пустой, очистка не требуется");
    return {};
  }
  std::unordered_set<std::string> kept;
  for (const ClientFileInfo& file : files) kept.insert(slashForm(file.Path));

  const fs::path root(gameFolder);
  std::error_code ec;
  if (!fs::is_directory(fs::status(root, ec))) return fail(walkError(root, ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  std::vector<fs::path> stray;
  if (auto walked = collectStray(root, root, kept, stray); !walked) return walked;

  const fs::path mark = root / kInstallationMark;
  if (!fs::exists(fs::symlink_status(mark, ec))) {
    if (!stray.empty()) {
      Error declined(
          fmt::format("папка {} не опознана как папка клиента и хранит файлы, которых нет в манифесте "
                      "({}, например, {}): очистка пропущена, чтобы не удалить чужие файлы",
                      gameFolder, stray.size(), stray.front().string()));
      // Operators count the players whose client is never cleaned, so the refusal is reported.
      reportError("cleanup_files", "Очистка пропущена: папка игры не опознана как папка клиента", &declined);
      return fail(std::move(declined));
    }
    // Nothing but the client here: from now on the folder is the client's.
    std::ofstream(mark) << "Папка клиента Varnok: лаунчер удаляет здесь файлы, которых нет в манифесте.\n";
  }

  // Only a cleanup with something to remove is shown: the check runs one before every launch.
  StageCounter removing(ctx(), "cleanup", "files", static_cast<std::int64_t>(stray.size()));
  if (!stray.empty()) removing.report();
  for (const fs::path& path : stray) {
    removeStray(path);
    removing.advance(1);
  }
  if (!stray.empty()) removing.report();
  removeEmptyDirs(root, root);
  return {};
}

Status App::ResetInstallOnceFiles() {
  auto gameFolder = GetGameFolder();
  if (!gameFolder) return fail(gameFolder.error());
  for (std::string_view key : installOnceFiles) {
    for (const fs::path& path : pathsWithoutRegardToCase(*gameFolder, key)) {
      std::error_code ec;
      if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        logf("reset install-once {}: {}", key, ec.message());
    }
  }
  return {};
}

}  // namespace varnok

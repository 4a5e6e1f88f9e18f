#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "base/text_path.h"
#include "platform/platform.h"

namespace varnok {

namespace fs = std::filesystem;

Error systemError(std::string_view op, const fs::path& path, std::error_code error) {
  return Error(fmt::format("{} {}: {}", op, toText(path), error.message()));
}

std::error_code lastRuntimeError() { return std::error_code(errno, std::generic_category()); }

bool PathStatus::missing() const { return error == std::errc::no_such_file_or_directory; }

PathStatus pathStatus(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec) return PathStatus{ec};
  PathStatus found{{}, fs::is_directory(status), 0};
  if (fs::is_regular_file(status)) {
    found.size = fs::file_size(path, ec);
    if (ec) return PathStatus{ec};
  }
  return found;
}

Result<std::vector<FolderEntry>> folderEntries(const fs::path& folder) {
  std::error_code ec;
  std::vector<FolderEntry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    platform::EntryKind kind = platform::entryKind(it->path(), ec);
    if (ec) return fail(systemError("stat", it->path(), ec));
    entries.push_back({it->path(), kind});
  }
  if (ec) return fail(systemError("list", folder, ec));
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
    return a.path.filename().native() < b.path.filename().native();
  });
  return entries;
}

void removeTree(const fs::path& path) {
  std::error_code ec;
  platform::EntryKind kind = platform::entryKind(path, ec);
  if (kind == platform::EntryKind::link) {
    platform::removeLink(path, ec);
    return;
  }
  if (kind == platform::EntryKind::folder)
    if (auto entries = folderEntries(path))
      for (const FolderEntry& entry : *entries) removeTree(entry.path);
  fs::remove(path, ec);
}

namespace {

// A link where something is to be written: refused, so nothing lands wherever it points.
bool isLink(const fs::path& path) {
  std::error_code ec;
  return platform::entryKind(path, ec) == platform::EntryKind::link;
}

// `path` is `root` or lies below it, compared lexically.
bool isWithin(const fs::path& path, const fs::path& root) {
  fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

std::error_code linkRefused() { return std::make_error_code(std::errc::too_many_symbolic_link_levels); }

}  // namespace

Status makeDirs(const fs::path& folder, fs::perms mode, const fs::path& within) {
  if (!within.empty() && isWithin(folder, within) && isLink(folder))
    return fail(systemError("mkdir", folder, linkRefused()));
  PathStatus status = pathStatus(folder);
  if (status.exists()) {
    if (status.isDir) return {};
    return fail(systemError("mkdir", folder, std::make_error_code(std::errc::not_a_directory)));
  }
  fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder)
    if (auto made = makeDirs(parent, mode, within); !made) return made;
  std::error_code ec;
  if (!fs::create_directory(folder, ec)) {
    // Someone else may have made it meanwhile.
    if (!ec && pathStatus(folder).isDir) return {};
    return fail(systemError("mkdir", folder, ec ? ec : std::make_error_code(std::errc::file_exists)));
  }
  fs::permissions(folder, mode, ec);
  if (ec) return fail(systemError("chmod", folder, ec));
  return {};
}

Status writeWholeFile(const fs::path& path, std::string_view data, fs::perms mode) {
  std::FILE* file = platform::openFile(path, "wb");
  if (!file) return fail(systemError("open", path, lastRuntimeError()));
  // An existing file keeps the bits it was created with unless they are set again.
  std::error_code ec;
  fs::permissions(path, mode, ec);
  if (ec) {
    std::fclose(file);
    return fail(systemError("chmod", path, ec));
  }
  if (std::fwrite(data.data(), 1, data.size(), file) != data.size()) {
    // Built before fclose, which may overwrite errno.
    Error error = systemError("write", path, lastRuntimeError());
    std::fclose(file);
    return fail(error);
  }
  // Buffered data may reach the disk only here, so a full disk can show up as a failed close.
  if (std::fclose(file) != 0) return fail(systemError("close", path, lastRuntimeError()));
  return {};
}

Result<std::string> readWholeFile(const fs::path& path) {
  std::FILE* file = platform::openFile(path, "rb");
  if (!file) return fail(systemError("open", path, lastRuntimeError()));
  std::string data;
  char buffer[16 * 1024];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) data.append(buffer, n);
  bool failed = std::ferror(file) != 0;
  std::error_code why = lastRuntimeError();
  std::fclose(file);
  if (failed) return fail(systemError("read", path, why));
  return data;
}

fs::path partialBeside(const fs::path& place) {
  fs::path partial = place;
  partial += ".varnok-part";
  return partial;
}

Status placeFile(const fs::path& from, const fs::path& place) {
  std::error_code ec;
  fs::rename(from, place, ec);
  if (!ec) return {};
  if (ec != std::errc::cross_device_link) return fail(systemError("rename", place, ec));
  const fs::path copy = partialBeside(place);
  std::error_code copied, ignored;
  // A link in the copy's place goes first: the copy would land wherever it points.
  if (isLink(copy)) platform::removeLink(copy, ignored);
  fs::copy_file(from, copy, fs::copy_options::overwrite_existing, copied);
  if (!copied) fs::rename(copy, place, copied);
  if (copied) {
    fs::remove(copy, ignored);
    return fail(systemError("copy", place, copied));
  }
  fs::remove(from, ignored);
  return {};
}

namespace {

fs::path normalFolder(std::string_view text) {
  std::error_code ec;
  fs::path folder = fs::absolute(toPath(text), ec);
  if (ec) folder = toPath(text);
  folder = folder.lexically_normal();
  // "a/b/" ends in an empty name; the folder is "a/b" (a root keeps its separator).
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

}  // namespace

bool sameFolder(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return normalFolder(a) == normalFolder(b);
}

}  // namespace varnok

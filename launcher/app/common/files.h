#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// "<op> <path>: <the system's text for error>", the form of every file system failure we pass on.
Error systemError(std::string_view op, const std::filesystem::path& path, std::error_code error);

// The C runtime's last error (errno) as an error code.
std::error_code lastRuntimeError();

// What a status query of a path (links followed) found. `error` is empty when the query succeeded;
// "does not exist" is told apart from other failures.
struct PathStatus {
  std::error_code error;
  bool isDir = false;
  std::uintmax_t size = 0;
  bool exists() const { return !error; }
  bool missing() const;
};
PathStatus pathStatus(const std::filesystem::path& path);

// One entry of a folder as it stands itself: a link (a junction or any other reparse point on Windows) is a
// link, never the folder or file it points to.
struct FolderEntry {
  std::filesystem::path path;
  platform::EntryKind kind;
};

// The entries of `folder` in name order, each told by the system as it stands. Every walk of the launcher
// lists folders through this and goes only into entries of kind folder, so no walk leaves the tree it
// walks. Fails with the reason when the folder or one of its entries can't be read.
Result<std::vector<FolderEntry>> folderEntries(const std::filesystem::path& folder);

// Removes what stands at `path` and, for a real folder, everything in it; a link is removed itself and
// what it points to stays. Best effort: what can't be removed stays.
void removeTree(const std::filesystem::path& path);

// Creates the folder and every missing parent, each new one with these permission bits where the system
// has them. Succeeds when the folder is already there; fails with "mkdir <path>: <reason>" when a part of
// it is not a folder or cannot be made. With `within`, a link at that folder or at any folder below it on
// the way is refused as well ("Too many levels of symbolic links"): what is made below one would land
// wherever it points.
Status makeDirs(const std::filesystem::path& folder, std::filesystem::perms mode,
                const std::filesystem::path& within = {});

// Creates or truncates the file, writes `data` whole and leaves the file with exactly these permission
// bits where the system has them (set before the data goes in). When the file cannot be opened, an
// existing one stays as it was.
Status writeWholeFile(const std::filesystem::path& path, std::string_view data, std::filesystem::perms mode);

// The whole content of a file, read through one open handle.
Result<std::string> readWholeFile(const std::filesystem::path& path);

// Where a download grows before it is checked, beside its place in the same folder: the place's name with
// ".varnok-part" added. Only a checked file goes into its place (placeFile), so a failed download leaves
// the old file, or none, where it was.
std::filesystem::path partialBeside(const std::filesystem::path& place);

// Puts a checked file into its place in one rename, over the old file there (never through it: a link in
// its place is replaced, not followed), so the place holds either the old file or the new one. A file on
// another volume is first copied beside the place (partialBeside) and renamed from there. `from` is gone
// afterwards; on failure the place is as it was.
Status placeFile(const std::filesystem::path& from, const std::filesystem::path& place);

// Whether two folder texts name the same folder once both are absolute and normalised: a trailing
// separator and "." or ".." steps make no difference (nor, on Windows, which separator). Links are not
// resolved, and the folders need not exist.
bool sameFolder(std::string_view a, std::string_view b);

}  // namespace varnok

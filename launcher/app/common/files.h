#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/error.h"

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

// Creates the folder and every missing parent, each new one with these permission bits where the system
// has them. Succeeds when the folder is already there; fails with "mkdir <path>: <reason>" when a part of
// it is not a folder or cannot be made.
Status makeDirs(const std::filesystem::path& folder, std::filesystem::perms mode);

// Creates or truncates the file, writes `data` whole and leaves the file with exactly these permission
// bits where the system has them (set before the data goes in). When the file cannot be opened, an
// existing one stays as it was.
Status writeWholeFile(const std::filesystem::path& path, std::string_view data, std::filesystem::perms mode);

}  // namespace varnok

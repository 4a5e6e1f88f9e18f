#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace varnok {

// "<op> <path>: <the system's text for error>", the form of every file system failure we pass on.
Error systemError(std::string_view op, const std::filesystem::path& path, int error);

// What a status query of a path (links followed) found. `error` is the system's error number, 0 when the
// query succeeded; "does not exist" is told apart from other failures.
struct PathStatus {
  int error = 0;
  bool isDir = false;
  std::uintmax_t size = 0;
  bool exists() const { return error == 0; }
  bool missing() const;
};
PathStatus pathStatus(const std::filesystem::path& path);

// Creates the folder and every missing parent with these permission bits (less the umask). Succeeds when
// the folder is already there; fails with "mkdir <path>: <reason>" when a part of it is not a folder or
// cannot be made.
Status makeDirs(const std::filesystem::path& folder, mode_t mode);

// Creates or truncates the file, writes `data` whole and leaves the file with exactly these permission
// bits. When the file cannot be opened, an existing one stays as it was.
Status writeWholeFile(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace varnok

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <string>

#include "platform/file_sync.h"
#include "platform/platform.h"

namespace varnok::platform {

std::FILE* openFile(const fs::path& path, const char* mode) {
  // "e": close on exec, so started programs never hold the launcher's files open.
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

bool syncFile(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

EntryKind entryKind(const fs::path& path, std::error_code& error) {
  error.clear();
  struct stat found {};
  if (::lstat(path.c_str(), &found) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::missing;
    error = std::error_code(errno, std::generic_category());
    return EntryKind::other;
  }
  if (S_ISLNK(found.st_mode)) return EntryKind::link;
  if (S_ISDIR(found.st_mode)) return EntryKind::folder;
  if (S_ISREG(found.st_mode)) return EntryKind::file;
  return EntryKind::other;
}

bool removeLink(const fs::path& path, std::error_code& error) {
  error.clear();
  if (::unlink(path.c_str()) == 0) return true;
  error = std::error_code(errno, std::generic_category());
  return false;
}

fs::path systemProgram(std::string_view name) { return fs::path(name); }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

}  // namespace varnok::platform

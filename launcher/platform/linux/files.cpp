/*
 * Opens, syncs, classifies and unlinks files through POSIX calls, and turns argv into strings. The
 * functions share no state: those returning a FILE* or syncing report failure through errno,
 * entryKind and removeLink through an error_code they clear first.
 */
#include <fcntl.h>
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

// Flush first: fsync sees only what has left the C library's buffer.
bool syncFile(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

std::FILE* openPlainFile(const fs::path& path) {
  // Not blocking on a pipe put in a file's place: anything but a plain file is refused once it is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat found {};
  // Checked on the descriptor, so swapping the path afterwards changes nothing; a pipe gives
  // EINVAL.
  int refused = ::fstat(fd, &found) != 0 ? errno
                : S_ISDIR(found.st_mode) ? EISDIR
                : S_ISREG(found.st_mode) ? 0
                                         : EINVAL;
  std::FILE* file = refused ? nullptr : ::fdopen(fd, "r");
  if (!file) {
    // Saved before close, which may overwrite errno.
    if (!refused) refused = errno;
    ::close(fd);
    errno = refused;
  }
  return file;
}

EntryKind entryKind(const fs::path& path, std::error_code& error) {
  error.clear();
  struct stat found {};
  if (::lstat(path.c_str(), &found) != 0) {
    // ENOTDIR: for a/b where a is a plain file, nothing can exist there.
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::missing;
    error = std::error_code(errno, std::generic_category());
    // Also returned for sockets and pipes, so check error first.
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
  // Skips the program name; argc 0 gives an empty list, argc 3 two strings.
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

}  // namespace varnok::platform

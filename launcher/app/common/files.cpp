#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace varnok {
Error systemError(std::string_view op, const std::filesystem::path& path, int error) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(error)));
}

bool PathStatus::missing() const { return error == ENOENT; }

PathStatus pathStatus(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathStatus{errno};
  return PathStatus{0, S_ISDIR(st.st_mode), static_cast<std::uintmax_t>(st.st_size)};
}

Status makeDirs(const std::filesystem::path& folder, mode_t mode) {
  PathStatus status = pathStatus(folder);
  if (status.exists()) {
    if (status.isDir) return {};
    return fail(systemError("mkdir", folder, ENOTDIR));
  }
  std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder)
    if (auto made = makeDirs(parent, mode); !made) return made;
  if (::mkdir(folder.c_str(), mode) != 0) {
    int error = errno;
    // Someone else may have made it meanwhile.
    if (error == EEXIST && pathStatus(folder).isDir) return {};
    return fail(systemError("mkdir", folder, error));
  }
  return {};
}

Status writeWholeFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(systemError("open", path, errno));
  // An existing file keeps the bits it was created with unless they are set again.
  if (::fchmod(fd, mode) != 0) {
    Error error = systemError("chmod", path, errno);
    ::close(fd);
    return fail(error);
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = systemError("write", path, errno);
      ::close(fd);
      return fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(systemError("close", path, errno));
  return {};
}

}  // namespace varnok

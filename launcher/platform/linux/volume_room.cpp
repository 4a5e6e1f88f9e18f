#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fmt/core.h>

#include "platform/platform.h"

namespace varnok::platform {

Result<VolumeRoom> volumeRoom(const fs::path& folder) {
  struct statvfs room {};
  struct stat where {};
  if (::statvfs(folder.c_str(), &room) != 0 || ::stat(folder.c_str(), &where) != 0)
    return fail(
        fmt::format("не удалось узнать свободное место на диске с папкой {}: {}", folder.string(), errnoText()));
  return VolumeRoom{.volume = std::to_string(static_cast<unsigned long long>(where.st_dev)),
                    .free = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize};
}

}  // namespace varnok::platform

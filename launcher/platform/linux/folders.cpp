#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>

#include "platform/linux/linux_platform.h"

namespace varnok::platform::linux_impl {
namespace {

const char* env(const char* name) { return std::getenv(name); }

fs::path homeFolder() {
  const char* home = env("HOME");
  return home ? fs::path(home) : fs::path();
}

fs::path xdgFolder(const char* variable, const char* fallbackUnderHome) {
  const char* value = env(variable);
  if (value && *value) return value;
  return homeFolder() / fallbackUnderHome;
}

}  // namespace

fs::path LinuxFolders::appData() const {
  // Set but empty means a relative folder, the same as on Windows.
  if (const char* appdata = env("APPDATA")) return appdata;
  return xdgFolder("XDG_CONFIG_HOME", ".config");
}

fs::path LinuxFolders::desktop() const {
  const char* profile = env("USERPROFILE");
  return fs::path(profile ? profile : (env("HOME") ? env("HOME") : "")) / "Desktop";
}

fs::path LinuxFolders::temp() const {
  const char* tmp = env("TMPDIR");
  return (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
}

// The shared-data mirror and the runtime library folder are fixed system folders on Windows; here they
// live under the user's data home, and VARNOK_PROGRAM_DATA / VARNOK_SYSTEM_FOLDER move them (tests do).
fs::path LinuxFolders::programDataRoot() const {
  if (const char* root = env("VARNOK_PROGRAM_DATA"); root && *root) return root;
  return xdgFolder("XDG_DATA_HOME", ".local/share") / "MTA San Andreas All" / "1.7" / "GTA San Andreas";
}

fs::path LinuxFolders::systemFolder() const {
  if (const char* folder = env("VARNOK_SYSTEM_FOLDER"); folder && *folder) return folder;
  return xdgFolder("XDG_DATA_HOME", ".local/share") / "varnok-system";
}

// The counterpart of ProgramData\Varnok: taken only when it is a real folder of this process's own user
// (root, for the system program) that nobody else may write; anything else in its place goes first, a link
// as a link, and the folder is made anew. Its parents are made when missing (0755).
Result<fs::path> LinuxFolders::adminOnlyFolder() const {
  if (!adminOnly_) return temp();
  const fs::path& folder = *adminOnly_;
  struct stat found {};
  if (::lstat(folder.c_str(), &found) == 0) {
    const bool ours = S_ISDIR(found.st_mode) && found.st_uid == ::geteuid() && (found.st_mode & 022) == 0;
    if (ours) return folder;
    std::error_code ec;
    fs::remove_all(folder, ec);  // a link goes itself: nothing is followed here
    if (ec) return fail(fmt::format("не удалось убрать чужую папку {}: {}", folder.string(), ec.message()));
  } else if (errno != ENOENT) {
    return fail(fmt::format("stat {}: {}", folder.string(), errnoText()));
  }
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", folder.parent_path().string(), ec.message()));
  // mkdir makes it here or fails, and the mode is set through the folder made: neither goes through a link
  // planted in the meantime.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(fmt::format("mkdir {}: {}", folder.string(), errnoText()));
  int made = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool opened = made >= 0 && ::fchmod(made, 0755) == 0;
  if (!opened) {
    std::string why = errnoText();
    if (made >= 0) ::close(made);
    return fail(fmt::format("chmod {}: {}", folder.string(), why));
  }
  ::close(made);
  return folder;
}

}  // namespace varnok::platform::linux_impl

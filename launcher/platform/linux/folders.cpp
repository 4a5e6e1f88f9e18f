#include <cstdlib>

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

Result<fs::path> LinuxFolders::adminOnlyFolder() const { return temp(); }

}  // namespace varnok::platform::linux_impl

#pragma once

// For tests of a launcher run as root for a player: the variables that tell who asked, and the account the
// tests take for that player.

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace varnok::testing {

// Who asked a launcher run as root to run, as sudo (SUDO_UID) and pkexec (PKEXEC_UID) tell it: `variable`
// set to `value`, the other one unset; neither when `variable` is null. The variables as they were come back
// at the end of the scope.
class WhoAsked {
 public:
  WhoAsked(const char* variable, const std::string& value) {
    for (const char* name : kNames) {
      if (const char* was = std::getenv(name)) saved_.emplace_back(name, was);
      ::unsetenv(name);
    }
    if (variable) ::setenv(variable, value.c_str(), 1);
  }
  ~WhoAsked() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  WhoAsked(const WhoAsked&) = delete;
  WhoAsked& operator=(const WhoAsked&) = delete;

 private:
  static constexpr const char* kNames[] = {"SUDO_UID", "PKEXEC_UID"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The account the tests run programs as: "nobody", which every Debian system has.
inline const passwd& testUser() {
  static const passwd user = *::getpwnam("nobody");
  return user;
}

// Makes `path` and everything below it the test user's, as a player's own game folder is.
inline void giveToTestUser(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> all{path};
  if (std::filesystem::is_directory(path))
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) all.push_back(entry.path());
  for (const auto& each : all)
    if (::lchown(each.c_str(), testUser().pw_uid, testUser().pw_gid) != 0)
      throw std::filesystem::filesystem_error("lchown", each, std::error_code(errno, std::generic_category()));
}

}  // namespace varnok::testing

// The player a launcher run as root stands in for: sudo and pkexec name the user who asked, and what the
// launcher starts for the player (the game, the browser) runs as that user rather than as root.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "platform/linux/linux_platform.h"

namespace varnok::platform::linux_impl {
namespace {

// Closes a descriptor at the end of its scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::optional<Account>> playerAccount() {
  if (::geteuid() != 0) return std::optional<Account>();
  const char* variable = "SUDO_UID";
  const char* value = std::getenv(variable);
  if (!value) {
    variable = "PKEXEC_UID";
    value = std::getenv(variable);
  }
  if (!value) return std::optional<Account>();

  const std::string_view text(value);
  uid_t uid = 0;
  auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || parsed != std::errc() || end != text.data() + text.size() || uid == static_cast<uid_t>(-1))
    return fail(fmt::format("{}=«{}» — не номер пользователя, от имени которого запускать", variable, text));
  if (uid == 0) return std::optional<Account>();  // root asked for root

  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0)
    return fail(fmt::format("{}={}: не удалось прочитать учётную запись: {}", variable, uid, std::strerror(rc)));
  if (!found) return fail(fmt::format("{}={}: пользователя с таким номером нет", variable, uid));

  Account account{.uid = uid, .gid = entry.pw_gid, .groups = {}, .name = entry.pw_name, .home = entry.pw_dir};
  int count = 32;
  for (;;) {
    account.groups.resize(static_cast<std::size_t>(count));
    int asked = count;
    if (::getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &count) >= 0) {
      account.groups.resize(static_cast<std::size_t>(count));
      break;
    }
    if (count <= asked) count = asked * 2;  // the list grew meanwhile, or the library gave no size
  }
  return std::optional<Account>(std::move(account));
}

}  // namespace varnok::platform::linux_impl

namespace varnok::platform {

Status handToPlayer(const fs::path& folder, std::string_view file) {
  auto account = linux_impl::playerAccount();
  if (!account) return fail(account.error());
  if (!*account) return {};
  const uid_t uid = (*account)->uid;
  const gid_t gid = (*account)->gid;
  // Each by its own descriptor, opened without following a link: a link put in either place is refused
  // rather than its target given away.
  linux_impl::Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return fail(fmt::format("open {}: {}", folder.string(), std::strerror(errno)));
  linux_impl::Descriptor entry{
      ::openat(dir.fd, std::string(file).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (entry.fd < 0) return fail(fmt::format("open {}: {}", (folder / file).string(), std::strerror(errno)));
  for (const auto& [fd, path] : {std::pair{dir.fd, folder}, std::pair{entry.fd, folder / file}})
    if (::fchown(fd, uid, gid) != 0)
      return fail(fmt::format("chown {} {}: {}", (*account)->name, path.string(), std::strerror(errno)));
  return {};
}

}  // namespace varnok::platform

#pragma once

#include <sys/types.h>

#include "platform/platform.h"

namespace varnok::platform::linux_impl {

class LinuxFolders : public Folders {
 public:
  // Where the admin-only folder is: the system program gives kSystemJobsFolder (or a development run's
  // own), and that one is taken or made anew by the rule. A launcher made without one (it runs as the
  // player and has no rights to guard) answers the temporary folder, as the player's own.
  LinuxFolders() = default;
  explicit LinuxFolders(fs::path adminOnly) : adminOnly_(std::move(adminOnly)) {}
  fs::path appData() const override;
  fs::path desktop() const override;
  fs::path temp() const override;
  fs::path programDataRoot() const override;
  fs::path systemFolder() const override;
  Result<fs::path> adminOnlyFolder() const override;

 private:
  std::optional<fs::path> adminOnly_;
};

// The system program's admin-only folder: root's, in a place only root can write.
inline constexpr const char* kSystemJobsFolder = "/var/lib/varnok/jobs";

// The registry as a text file: the same keys, value names and string values as the Windows registry,
// kept in a folder of its own so the table the launcher writes can be read back and compared.
class TextRegistry : public Registry {
 public:
  explicit TextRegistry(fs::path file) : file_(std::move(file)) {}
  Result<std::unique_ptr<Key>> createKey(const std::string& path) override;
  Result<std::optional<std::string>> readString(const std::string& path, const std::string& name) override;
  // Reads the whole store: key path -> value name -> value.
  Result<std::map<std::string, std::map<std::string, std::string>>> load() const;
  const fs::path& file() const { return file_; }

 private:
  fs::path file_;
};

class LinuxProcesses : public Processes {
 public:
  Status startDetached(const ProcessCommand& process) override;
  Result<std::unique_ptr<RunningProcess>> startFollowed(const ProcessCommand& process) override;
  std::unique_ptr<RunningProcess> findRunning(const fs::path& program) override;
  Result<ProcessOutcome> runAndWait(const ProcessCommand& process) override;
  Result<ElevatedOutcome> runElevated(const fs::path& program, const std::vector<std::string>& args) override;
  std::vector<std::string> environment() const override;
  Result<fs::path> executablePath() const override;
};

class LinuxMachine : public Machine {
 public:
  Result<std::uint32_t> systemVolumeSerial() override;
  Result<std::vector<NetworkInterface>> networkInterfaces() override;
  std::string osInfo() const override;
};

class LinuxDesktop : public Desktop {
 public:
  Status openFolder(const fs::path& folder) override;
  Status openUrl(const std::string& url) override;
};

// A user account the launcher starts programs as.
struct Account {
  uid_t uid;
  gid_t gid;                  // the account's own group
  std::vector<gid_t> groups;  // every group it belongs to
  std::string name;
  std::string home;
};

// The player a launcher run as root acts for: the user sudo names in SUDO_UID, else the one pkexec names in
// PKEXEC_UID. None when the launcher is not root, when neither is set, or when root itself asked. Fails, with
// the reason, when the variable holds no user number or no account has that number: nothing may then start
// as root in the player's place.
Result<std::optional<Account>> playerAccount();

// Where the text registry lives: VARNOK_REGISTRY_FILE when set, else a "registry" folder beside the
// launcher's data under the application data folder.
fs::path defaultRegistryFile(const Folders& folders);
// The player's own store (the counterpart of HKEY_CURRENT_USER), always in the launcher's data folder: the
// machine-wide one may be a folder only root can write, as on Windows.
fs::path userRegistryFile(const Folders& folders);

// The system program's store as the launcher reads it: the JSON file VARNOK_SYSTEM_STORE names, else the
// machine's (machinePlaces).
std::unique_ptr<Registry> readSystemStore();

}  // namespace varnok::platform::linux_impl

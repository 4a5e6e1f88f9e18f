#pragma once

#include "platform/platform.h"

namespace varnok::platform::windows_impl {

class WindowsFolders : public Folders {
 public:
  fs::path appData() const override;
  fs::path desktop() const override;
  fs::path temp() const override;
  fs::path programDataRoot() const override;
  fs::path systemFolder() const override;
};

// HKEY_LOCAL_MACHINE through advapi32, in the registry's default view.
class WindowsRegistry : public Registry {
 public:
  Result<std::unique_ptr<Key>> createKey(const std::string& path) override;
};

class WindowsProcesses : public Processes {
 public:
  Status startDetached(const ProcessCommand& process) override;
  Result<ProcessOutcome> runAndWait(const ProcessCommand& process) override;
  std::vector<std::string> environment() const override;
  Result<fs::path> executablePath() const override;
};

class WindowsMachine : public Machine {
 public:
  Result<std::uint32_t> systemVolumeSerial() override;
  Result<std::vector<NetworkInterface>> networkInterfaces() override;
  std::string osInfo() const override;
};

class WindowsDesktop : public Desktop {
 public:
  Status openFolder(const fs::path& folder) override;
  Status openUrl(const std::string& url) override;
};

// The native folder picker (IFileOpenDialog with FOS_PICKFOLDERS), owned by `owner`. Returns the chosen
// folder, or an empty text when the user cancels.
Result<std::string> pickFolder(void* owner, const std::string& title);

}  // namespace varnok::platform::windows_impl

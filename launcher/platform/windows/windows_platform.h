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
  Result<fs::path> adminOnlyFolder() const override;
};

// A hive (HKEY_LOCAL_MACHINE unless told another) through advapi32, in the registry's default view.
class WindowsRegistry : public Registry {
 public:
  explicit WindowsRegistry(HKEY root = HKEY_LOCAL_MACHINE) : root_(root) {}
  Result<std::unique_ptr<Key>> createKey(const std::string& path) override;
  Result<std::optional<std::string>> readString(const std::string& path, const std::string& name) override;

 private:
  HKEY root_;
};

class WindowsProcesses : public Processes {
 public:
  // How long a program handed to the desktop's Explorer may take to show up as a process (a consent prompt
  // of its own may come first).
  static constexpr DWORD kDesktopStartPatienceMilliseconds = 60000;
  Status startDetached(const ProcessCommand& process) override;
  Result<std::unique_ptr<RunningProcess>> startFollowed(const ProcessCommand& process) override;
  std::unique_ptr<RunningProcess> findRunning(const fs::path& program) override;
  Result<ProcessOutcome> runAndWait(const ProcessCommand& process) override;
  Result<ElevatedOutcome> runElevated(const fs::path& program, const std::vector<std::string>& args) override;
  std::vector<std::string> environment() const override;
  Result<fs::path> executablePath() const override;
  // Has the desktop's Explorer start the program (its arguments and working folder; the environment stays
  // Explorer's) and finds its process by its executable once it runs, waiting up to `patience`. What
  // startFollowed does for a program started as the player when the launcher runs elevated and the desktop
  // does not.
  Result<std::unique_ptr<RunningProcess>> startThroughDesktop(const ProcessCommand& process,
                                                              DWORD patienceMilliseconds);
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

// Whether this process's token is elevated.
bool runsElevated();
// Whether the desktop's Explorer (the process of the desktop window) runs elevated; fails when there is no
// desktop to ask or its token can't be read.
Result<bool> desktopElevated();
// Has the desktop's own Explorer open `file` ("open" verb) with `arguments` (one command-line text; empty:
// none) in `folder` (empty: Explorer's), its window shown as `show` says (SW_*): whatever starts runs with the
// desktop's rights rather than with an elevated launcher's.
HRESULT openThroughDesktop(const std::wstring& file, const std::wstring& arguments, const std::wstring& folder,
                           int show);

// The native folder picker (IFileOpenDialog with FOS_PICKFOLDERS), owned by `owner`. Returns the chosen
// folder, or an empty text when the user cancels.
Result<std::string> pickFolder(void* owner, const std::string& title);

}  // namespace varnok::platform::windows_impl

namespace varnok::platform::windows_impl {

// The WebView2 runtime and its loader read variables named WEBVIEW2_* (in any case: Windows' names are
// case-blind): another browser folder, another data folder, extra browser arguments such as a remote-debugging
// port. The player's unelevated programs can set them for an elevated launcher to inherit, so none may reach
// the web view. `webView2Variables` picks their names from "NAME=value" entries; `clearWebView2Variables`
// removes them from this process's environment and returns the names it removed.
std::vector<std::string> webView2Variables(const std::vector<std::string>& environment);
std::vector<std::string> clearWebView2Variables();

}  // namespace varnok::platform::windows_impl

namespace varnok::platform::windows_impl {

// One launcher at a time in a session: two would write into one game folder at once. The first start claims
// `name` for as long as it runs; a later start finds that one's process instead. The claim is a named object,
// so it ends with the process however that ends.
//
// `claimSingleInstance` claims `name` for this process; false when another process holds it.
// `bringFirstInstanceForward` brings the window of the process that holds `name` to the front (the launcher's
// window or the dialog it shows before it, restored when minimised), waiting up to `patience` for one to show.
bool claimSingleInstance(std::wstring_view name);
Status bringFirstInstanceForward(std::wstring_view name, DWORD patienceMilliseconds);

}  // namespace varnok::platform::windows_impl

namespace varnok::platform::windows_impl {

// The player's local (not roaming) application data folder: LOCALAPPDATA, else the system's answer. Data that
// belongs to this machine (the web view's caches and storage) lives there, never in a profile that roams.
fs::path localAppData();

}  // namespace varnok::platform::windows_impl

#pragma once

// Everything the launcher asks of the operating system goes through these small interfaces. The core holds a
// Platform and never includes a system header for these jobs, so tests can hand it doubles and a Windows
// implementation can stand beside the Linux one.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnok::platform {

namespace fs = std::filesystem;

class Folders {
 public:
  virtual ~Folders() = default;
  // Where the launcher keeps its data folder "Varnok": APPDATA when set (an empty value means a relative
  // folder under the working directory); on Linux, when unset, the XDG config home.
  virtual fs::path appData() const = 0;
  // The user's desktop (USERPROFILE\Desktop on Windows, USERPROFILE or HOME + "/Desktop" here).
  virtual fs::path desktop() const = 0;
  virtual fs::path temp() const = 0;
  // Root of the shared-data mirror ("C:\ProgramData\MTA San Andreas All\1.7\GTA San Andreas" on Windows).
  virtual fs::path programDataRoot() const = 0;
  // The 32-bit system folder where the Visual C++ runtime lives ("C:\Windows\SysWOW64" on Windows).
  virtual fs::path systemFolder() const = 0;
};

// Machine-wide registry under HKEY_LOCAL_MACHINE, addressed by backslash paths such as
// "SOFTWARE\WOW6432Node\Multi Theft Auto: San Andreas All\1.7".
class Registry {
 public:
  virtual ~Registry() = default;
  class Key {
   public:
    virtual ~Key() = default;  // closes the key
    virtual Status setString(const std::string& name, const std::string& value) = 0;
  };
  // Creates the key (or opens it when it exists) for writing values.
  virtual Result<std::unique_ptr<Key>> createKey(const std::string& path) = 0;
};

struct ProcessCommand {
  fs::path program;               // an absolute path, or a bare name looked up on the search path
  std::vector<std::string> args;  // arguments after the program name
  std::vector<std::string> env;   // full environment, "NAME=value" entries; empty = inherit
  fs::path workingDir;            // empty = inherit
  bool hidden = false;            // no console window where the system has one
};

struct ProcessOutcome {
  int exitCode = 0;
  std::string output;  // standard output and standard error together
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Starts the program and returns without waiting for it.
  virtual Status startDetached(const ProcessCommand& process) = 0;
  // Starts the program, waits for it, and returns its exit code and combined output. Fails only when the
  // program could not be started.
  virtual Result<ProcessOutcome> runAndWait(const ProcessCommand& process) = 0;
  // The current process's environment, "NAME=value" entries in system order.
  virtual std::vector<std::string> environment() const = 0;
  // Full path of the running executable.
  virtual Result<fs::path> executablePath() const = 0;
};

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::uint8_t> hardwareAddress;  // may be empty
};

class Machine {
 public:
  virtual ~Machine() = default;
  // Serial number of the system volume (C:\ on Windows, the root file system here).
  virtual Result<std::uint32_t> systemVolumeSerial() = 0;
  // Network interfaces in the order the system lists them.
  virtual Result<std::vector<NetworkInterface>> networkInterfaces() = 0;
  // The platform's own "os/arch" text: "windows/amd64", "linux/amd64".
  virtual std::string osInfo() const = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Shows a folder in the system file manager without waiting.
  virtual Status openFolder(const fs::path& folder) = 0;
  // Opens an http, https or mailto address with the system's handler.
  virtual Status openUrl(const std::string& url) = 0;
};

struct Platform {
  Folders& folders;
  Registry& registry;
  Processes& processes;
  Machine& machine;
  Desktop& desktop;
};

// Opens a file as std::fopen does, but takes the path as a path (UTF-16 on Windows, so any folder name
// works) and gives a handle that no child process inherits. Null with errno set when it fails.
std::FILE* openFile(const fs::path& path, const char* mode);

// The program's arguments after its name, as UTF-8 (on Windows from the UTF-16 command line: the narrow
// arguments there are in the ANSI code page and lose any letter outside it).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// How to start one of the system's own programs ("dism", "cmd"). On Windows the full path in the system
// folder: a bare name would be looked up in the launcher's own folder and the current folder first, and a
// program of that name dropped beside the launcher would run with the launcher's rights. Elsewhere the
// name is looked up on the search path.
fs::path systemProgram(std::string_view name);

// The real implementation for the system the program was built for.
Platform& systemPlatform();

}  // namespace varnok::platform

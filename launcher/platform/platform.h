#pragma once

// Everything the launcher asks of the operating system goes through these small interfaces. The core holds a
// Platform and never includes a system header for these jobs, so tests can hand it doubles and a Windows
// implementation can stand beside the Linux one.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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
  // A folder of the launcher's own that only administrators can write, for what it is about to run with
  // their rights. On Windows "Varnok" under the program-data folder, made (or, when it is there already,
  // taken over) with SYSTEM and Administrators in full control and everyone else reading. The Linux
  // development build has no such folder and answers the temporary folder.
  virtual Result<fs::path> adminOnlyFolder() const = 0;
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
  // A string value; none when the key or the value does not exist.
  virtual Result<std::optional<std::string>> readString(const std::string& path, const std::string& name) = 0;
};

struct ProcessCommand {
  fs::path program{};               // an absolute path, or a bare name looked up on the search path
  std::vector<std::string> args{};  // arguments after the program name
  std::vector<std::string> env{};   // full environment, "NAME=value" entries; empty = inherit
  fs::path workingDir{};            // empty = inherit
  bool hidden = false;              // no console window where the system has one
  // Started as the player, never with rights the launcher holds beyond the player's. When the launcher
  // itself runs elevated on Windows (the player's "Run as administrator", an installer that starts it), the
  // desktop's Explorer starts the program with these arguments and this working folder (in Explorer's
  // environment: `env` does not reach it) and the process is then found by its executable. When the Linux
  // launcher runs as root for a user (SUDO_UID, else PKEXEC_UID), the child takes that user's groups, group
  // and user before it runs, and the start fails when it can't. Otherwise a start like any other, save that on
  // Windows a program whose manifest asks for administrator rights is started through the shell, Windows
  // asking the player first (in the launcher's environment: `env` does not reach it either).
  bool asPlayer = false;
};

struct ProcessOutcome {
  int exitCode = 0;
  std::string output;  // standard output and standard error together
};

// How a followed process ended.
struct ProcessExit {
  // The exit code: on Windows the process's code as the system gives it (an exception code such as
  // 0xC0000005 when it crashed), here the exit status or 128 + the signal that ended it. None when the
  // system does not tell it: a process found running that is not our child, on Linux.
  std::optional<std::uint32_t> code;
  // Ended by a fault of its own: an unhandled exception on Windows (an error-severity status code), a fault
  // signal here (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS). Closed, killed or ended with
  // any exit code of its own is not a crash.
  bool crashed = false;
  // The code as people read it: "0xC0000005" on Windows, "11 (SIGSEGV)" for a signal, else the number.
  std::string text;
};

// A process the launcher follows until it ends.
class RunningProcess {
 public:
  virtual ~RunningProcess() = default;
  // When it started: when we started it, or by the system's own record for a process found running.
  virtual std::chrono::steady_clock::time_point startedAt() const = 0;
  // Blocks until the process has ended. Called once.
  virtual ProcessExit wait() = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Starts the program and returns without waiting for it.
  virtual Status startDetached(const ProcessCommand& process) = 0;
  // Starts the program on its own (it outlives the launcher, as startDetached's do) and gives a handle to
  // follow it until it ends.
  virtual Result<std::unique_ptr<RunningProcess>> startFollowed(const ProcessCommand& process) = 0;
  // A running process of this user whose executable is `program` (an absolute path), to follow until it
  // ends; null when none runs. Found by the system's process list, so a process that ended in any way is
  // never found.
  virtual std::unique_ptr<RunningProcess> findRunning(const fs::path& program) = 0;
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

// What stands at a path itself. A symbolic link, a junction or any other reparse point is a link, whatever
// it points to: a walk never goes into one, and removing one removes the link alone.
enum class EntryKind { missing, file, folder, link, other };

// Asks the system what stands at `path`, a link not followed. On Windows the path's own attributes are
// asked (the standard library's symlink_status follows reparse points there). A query that fails for
// another reason than absence sets `error`.
EntryKind entryKind(const fs::path& path, std::error_code& error);

// Removes the link at `path` itself, whatever it points to (which stays as it is). False with `error` set
// when it can't be removed.
bool removeLink(const fs::path& path, std::error_code& error);

// Gives `folder` and the entry `file` in it, both just made by the launcher, to the player a program started
// as the player (ProcessCommand::asPlayer) runs as, so that it can read them: on Linux, when the launcher
// runs as root for a user, that user becomes their owner (a link in either place is refused, never
// followed). Otherwise they are the player's already: the launcher runs as the player, or (Windows) what it
// makes inherits the access of the folder it is made in.
Status handToPlayer(const fs::path& folder, std::string_view file);

// The program's arguments after its name, as UTF-8 (on Windows from the UTF-16 command line: the narrow
// arguments there are in the ANSI code page and lose any letter outside it).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// How to start one of the system's own programs ("dism", "cmd"). On Windows the full path in the system
// folder: a bare name would be looked up in the launcher's own folder and the current folder first, and a
// program of that name dropped beside the launcher would run with the launcher's rights. Elsewhere the
// name is looked up on the search path.
fs::path systemProgram(std::string_view name);

// What a program has to show before the launcher, running with administrator rights, starts it.
struct ProgramTrust {
  // The organisation its Authenticode signing certificate must name; the signature must hold and chain to a
  // root the system trusts. Only Windows can check it: elsewhere it is passed over and the digest is required.
  std::string signer;
  // The SHA-256 of its bytes (lower-case hex), from a signed source; empty: not asked for. Windows checks
  // every part given.
  std::string sha256;
};

// A program file held open, from before its check until this object goes, so that what is started is what
// was checked. On Windows the file is open without write or delete sharing: nothing can rewrite, rename or
// remove it while it is held. Linux has no such sharing modes, so there the bytes are copied, through one
// open descriptor and hashed on the way, into a sealed memory file that can no longer change, and that copy
// is what runs; the file on disk may change afterwards without effect.
class HeldProgram {
 public:
  virtual ~HeldProgram() = default;  // lets go of the file
  // The path to start: the file's own path on Windows, the sealed copy (/proc/self/fd/N) on Linux.
  virtual fs::path runPath() const = 0;
  // What the check found, for the log: the signer's name and/or the digest.
  virtual std::string proof() const = 0;
};

// Opens `program`, checks it against `trust` while it is held, and returns the hold. Fails, with the reason,
// when it can't be opened, the signature does not hold or names another signer, or the digest differs.
// An empty trust is refused: nothing would have been checked.
Result<std::unique_ptr<HeldProgram>> holdVerifiedProgram(const fs::path& program, const ProgramTrust& trust);

// The organisation whose valid Authenticode signature `program` carries (the signature holds and chains to a
// root the system trusts). Only Windows can tell: elsewhere this fails.
Result<std::string> programSigner(const fs::path& program);

// The real implementation for the system the program was built for.
Platform& systemPlatform();

}  // namespace varnok::platform

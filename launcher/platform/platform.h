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
  // A folder of the launcher's own that only administrators can write, for what is about to run with their
  // rights. On Windows "Varnok" under the program-data folder: taken only when it is a real folder (no
  // reparse point) owned by SYSTEM or Administrators, its list then set again; anything else there (a
  // junction or link, a folder someone else made) is moved aside and removed, a link as a link, and the
  // folder made anew with SYSTEM and Administrators in full control and everyone else reading. On Linux the
  // same rule with this process's own user (root, for the system program) for the owner and no write for
  // anyone else, made with mode 0755: the system program's is /var/lib/varnok/jobs (see LinuxFolders; a
  // launcher given none, running as the player, answers its temporary folder). Work goes into a new folder
  // inside it (JobFolder), never into it directly.
  virtual Result<fs::path> adminOnlyFolder() const = 0;
};

// A registry hive (HKEY_LOCAL_MACHINE, or the player's HKEY_CURRENT_USER), addressed by backslash paths such as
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

// How a start of the system program with administrator rights ended.
struct ElevatedOutcome {
  bool declined = false;  // the player said no to the system's prompt: nothing ran
  int exitCode = 0;
  std::string output;     // what it wrote, where the system lets the starter read it (not on Windows)
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Starts `program` (an absolute path) with administrator rights and waits for it to end. Windows asks the
  // player through the system's prompt (ShellExecuteExW, "runas"); the player declining is an outcome of its
  // own. Linux: the words of VARNOK_SYSTEM_RUNNER in front when it is set (a test's "sudo -n" or a wrapper),
  // else pkexec when this process is not root (its "not authorised" or dismissed dialog is a decline), else
  // the program directly. Fails only when nothing could be started.
  virtual Result<ElevatedOutcome> runElevated(const fs::path& program, const std::vector<std::string>& args) = 0;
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
  Registry& registry;      // machine-wide: the launcher only reads it, the system program writes it
  Registry& userRegistry;  // the player's own (HKEY_CURRENT_USER; on Linux a text store in the launcher's data)
  // The system program's store (see openSystemStore): the launcher reads it, as the player, to tell whether a
  // job is due, and never writes it. On Linux the file VARNOK_SYSTEM_STORE names, else the machine's.
  Registry& systemStore;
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

// Opens an existing plain file for reading, its bytes held against writers while it is open (on Windows
// no write or delete sharing). A link or any other reparse point in its place is refused, not followed:
// null with errno ELOOP; a folder gives EISDIR. Null with errno set when it fails otherwise.
std::FILE* openPlainFile(const fs::path& path);

// Removes the link at `path` itself, whatever it points to (which stays as it is). False with `error` set
// when it can't be removed.
bool removeLink(const fs::path& path, std::error_code& error);

// The system's own folders, which the system program never takes for a game folder: what it does with a game
// folder (registering it, copying from it, running what it holds) must never reach them.
struct ReservedFolder {
  enum class Reach {
    itself,    // the folder alone
    children,  // the folder and the folders directly in it (the profiles' root and each profile)
    tree,      // the folder and everything below it
  };
  fs::path path;
  Reach reach;
};
// Windows: the Windows folder, Program Files and Program Files (x86), ProgramData (each with everything below
// it) and the profiles' root (with each profile itself), as the system names them (known folders, not the
// environment). Linux: the system's trees (/usr, /etc, /var, /opt, /boot, /root, /dev, /proc, /sys, /run, /srv and
// the /bin, /sbin, /lib* folders) and /home with each home folder itself. A drive's or the file system's root is
// refused apart from this list.
std::vector<ReservedFolder> reservedFolders();

// Fails, with the reason, unless `folder` (an absolute path) lies on a local fixed drive: on Windows a drive
// letter whose type is a fixed disk (no network share, UNC or device path, removable or optical drive); here
// any file system but a network one (NFS, SMB/CIFS); a path where nothing stands passes here.
Status checkLocalFixedDrive(const fs::path& folder);

// The room left on the volume an existing folder lies on: the bytes this user may still write there (the
// space the file system keeps back for administrators is not counted), and a name for the volume that every
// folder on it shares, so that what several folders on one volume need can be added up.
struct VolumeRoom {
  std::string volume;
  std::uint64_t free = 0;
};
Result<VolumeRoom> volumeRoom(const fs::path& folder);

// Where the system program works when no development override says otherwise: the system's own places, never
// the environment (an elevated program gets the player's). Windows: the fixed shared-data mirror and 32-bit
// system folder (as Folders gives them); the registry and the store are HKEY_LOCAL_MACHINE, the files unused.
// Linux: folders and files under /var/lib/varnok (the data folder itself).
struct MachinePlaces {
  fs::path dataFolder;  // stands for the launcher's data folder, where nothing of the player's is read
  fs::path programDataRoot;
  fs::path systemFolder;
  fs::path registryFile;  // the client's machine-wide values
  fs::path storeFile;     // the system program's own store (the counterpart of HKLM\SOFTWARE\Varnok)
};
MachinePlaces machinePlaces();

// The machine-wide registry as the system program writes it: HKEY_LOCAL_MACHINE on Windows (`file` unused),
// here the text store in `file`.
std::unique_ptr<Registry> openMachineRegistry(const fs::path& file);

// The system program's own store of what it has accepted: on Windows HKEY_LOCAL_MACHINE; here the JSON file
// `file`, taken only while it and its folder belong to this process's user and nobody else may write them
// (made so when missing). Fails with the reason otherwise.
Result<std::unique_ptr<Registry>> openSystemStore(const fs::path& file);

// What a development build of the launcher hands the system program after the job and the folder, so both work
// on the same places (see the system program's development overrides): here its registry text store and the
// system program's store ("--registry=FILE", "--store=FILE"); nothing on Windows.
std::vector<std::string> systemProgramOverrides(const Folders& folders);

// The system program's file name, beside the launcher: "varnok-system.exe" on Windows, else "varnok-system".
fs::path systemProgramFileName();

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

// Copies `program` into `folder` (a job folder only administrators can write), the bytes hashed as they
// are copied, checks the copy against `trust` and holds it: what is started is the copy, from a folder no
// one else can write, so neither a swap of the original after the check nor a DLL planted beside it has
// any effect. The SHA-256 is always required (an empty one is refused); on Windows the signer too, checked
// on the copy through the held handle, and the copy stays open without write or delete sharing until the
// hold goes. A link in the program's place is refused. The copy keeps the program's file name.
Result<std::unique_ptr<HeldProgram>> holdVerifiedCopy(const fs::path& program, const ProgramTrust& trust,
                                                      const fs::path& folder);

// The whole environment of a program started for a system step (an installer, dism), none of it from
// the player: on Windows SystemRoot and windir (the Windows folder), SystemDrive, ComSpec (cmd.exe of the
// system folder), PATH (the system folder alone), ProgramData and ALLUSERSPROFILE, ProgramFiles,
// ProgramFiles(x86), OS, each as the system tells it, and TEMP and TMP set to `temp`; on Linux PATH
// (/usr/sbin:/usr/bin:/sbin:/bin) and TEMP, TMP and TMPDIR set to `temp`. Sorted by name, as Windows wants
// an environment block.
std::vector<std::string> systemStepEnvironment(const fs::path& temp);

// The organisation whose valid Authenticode signature `program` carries (the signature holds and chains to a
// root the system trusts). Only Windows can tell: elsewhere this fails.
Result<std::string> programSigner(const fs::path& program);

// The real implementation for the system the program was built for.
Platform& systemPlatform();

}  // namespace varnok::platform

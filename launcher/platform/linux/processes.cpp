#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "platform/linux/linux_platform.h"

extern char** environ;

namespace varnok::platform::linux_impl {
namespace {

// argv/envp arrays that live as long as the strings they point into.
struct CStrings {
  explicit CStrings(const std::vector<std::string>& items) {
    for (const auto& s : items) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
  }
  std::vector<char*> pointers;
};

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// A program held open by the launcher is started by its descriptor's path (see holdVerifiedProgram). That
// descriptor is close-on-exec, so no other child inherits it; this child keeps it, for a script's interpreter
// opens the script by that path after the exec (dup2 onto itself clears the flag in the child only).
void keepHeldDescriptor(const ProcessCommand& process, SpawnAttrs& attrs) {
  constexpr std::string_view prefix = "/proc/self/fd/";
  const std::string program = process.program.string();
  if (!program.starts_with(prefix)) return;
  int fd = std::atoi(program.c_str() + prefix.size());
  if (fd > STDERR_FILENO) posix_spawn_file_actions_adddup2(&attrs.actions, fd, fd);
}

Result<pid_t> spawn(const ProcessCommand& process, SpawnAttrs& attrs) {
  keepHeldDescriptor(process, attrs);
  if (!process.workingDir.empty())
    posix_spawn_file_actions_addchdir_np(&attrs.actions, process.workingDir.c_str());
  std::vector<std::string> argvItems{process.program.string()};
  argvItems.insert(argvItems.end(), process.args.begin(), process.args.end());
  CStrings argv(argvItems);
  CStrings envp(process.env);
  char** envArray = process.env.empty() ? environ : envp.pointers.data();
  pid_t pid = 0;
  bool search = process.program.string().find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, process.program.c_str(), &attrs.actions, &attrs.attr, argv.pointers.data(), envArray)
                  : posix_spawn(&pid, process.program.c_str(), &attrs.actions, &attrs.attr, argv.pointers.data(), envArray);
  if (rc != 0) return fail(fmt::format("fork/exec {}: {}", process.program.string(), std::strerror(rc)));
  return pid;
}

// A session of its own, so the child outlives the launcher's window and its terminal.
Result<pid_t> spawnOnItsOwn(const ProcessCommand& process) {
  SpawnAttrs attrs;
  posix_spawnattr_setflags(&attrs.attr, POSIX_SPAWN_SETSID);
  return spawn(process, attrs);
}

ProcessExit exitFromStatus(int status) {
  ProcessExit exit;
  if (WIFEXITED(status)) {
    exit.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    exit.text = std::to_string(*exit.code);
    return exit;
  }
  int signal = WTERMSIG(status);
  exit.code = static_cast<std::uint32_t>(128 + signal);
  const char* name = sigabbrev_np(signal);
  exit.text = fmt::format("{} (SIG{})", signal, name ? name : "?");
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS})
    if (signal == fault) exit.crashed = true;
  return exit;
}

// A child we started: its status comes from waitpid.
class Child : public RunningProcess {
 public:
  Child(pid_t pid, std::chrono::steady_clock::time_point startedAt) : pid_(pid), startedAt_(startedAt) {}
  ~Child() override {
    // Nobody waited: the exit status must still be collected, or the child stays a zombie.
    if (!waited_) std::thread([p = pid_] { waitpid(p, nullptr, 0); }).detach();
  }
  std::chrono::steady_clock::time_point startedAt() const override { return startedAt_; }
  ProcessExit wait() override {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return exitFromStatus(status);
  }

 private:
  pid_t pid_;
  std::chrono::steady_clock::time_point startedAt_;
  bool waited_ = false;
};

// A process found running that is not our child: a pidfd tells when it ends, but not how.
class Found : public RunningProcess {
 public:
  Found(int pidfd, std::chrono::steady_clock::time_point startedAt) : pidfd_(pidfd), startedAt_(startedAt) {}
  ~Found() override { ::close(pidfd_); }
  std::chrono::steady_clock::time_point startedAt() const override { return startedAt_; }
  ProcessExit wait() override {
    pollfd ended{pidfd_, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    return {};
  }

 private:
  int pidfd_;
  std::chrono::steady_clock::time_point startedAt_;
};

// How long ago the process started: its start in clock ticks after boot (field 22 of /proc/PID/stat, after
// the command name in parentheses, which may itself hold blanks and parentheses) against the uptime.
std::chrono::steady_clock::time_point startOf(pid_t pid) {
  auto now = std::chrono::steady_clock::now();
  std::ifstream statFile(fmt::format("/proc/{}/stat", pid));
  std::ifstream uptimeFile("/proc/uptime");
  std::stringstream stat;
  stat << statFile.rdbuf();
  std::string text = stat.str();
  auto afterName = text.rfind(')');
  double uptime = 0;
  if (afterName == std::string::npos || !(uptimeFile >> uptime)) return now;
  std::istringstream fields(text.substr(afterName + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  double started = std::strtod(field.c_str(), nullptr) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto age = std::chrono::duration<double>(uptime > started ? uptime - started : 0);
  return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
}

}  // namespace

Result<std::unique_ptr<RunningProcess>> LinuxProcesses::startFollowed(const ProcessCommand& process) {
  // Taken before the start: a launcher thread that waits for the processor a while after the spawn must not
  // shorten the child's run.
  auto startedAt = std::chrono::steady_clock::now();
  auto pid = spawnOnItsOwn(process);
  if (!pid) return fail(pid.error());
  return std::unique_ptr<RunningProcess>(std::make_unique<Child>(*pid, startedAt));
}

std::unique_ptr<RunningProcess> LinuxProcesses::findRunning(const fs::path& program) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    if (fs::read_symlink(entry.path() / "exe", linkError) != program || linkError) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) continue;  // it has ended meanwhile
    return std::make_unique<Found>(pidfd, startOf(pid));
  }
  return nullptr;
}

Status LinuxProcesses::startDetached(const ProcessCommand& process) {
  // Nobody follows it; the handle, going, still collects its exit status.
  auto started = startFollowed(process);
  if (!started) return fail(started.error());
  return {};
}

Result<ProcessOutcome> LinuxProcesses::runAndWait(const ProcessCommand& process) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(errnoText());
  SpawnAttrs attrs;
  posix_spawn_file_actions_adddup2(&attrs.actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&attrs.actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&attrs.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto pid = spawn(process, attrs);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return fail(pid.error());
  }
  ProcessOutcome outcome;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) outcome.output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

Result<ElevatedOutcome> LinuxProcesses::runElevated(const fs::path& program, const std::vector<std::string>& args) {
  // pkexec's own exit codes: the dialog dismissed, the user not authorised.
  constexpr int kPkexecDismissed = 126, kPkexecNotAuthorised = 127;
  std::vector<std::string> words;
  const char* runner = std::getenv("VARNOK_SYSTEM_RUNNER");
  if (runner && *runner) {
    std::istringstream split(runner);
    for (std::string word; split >> word;) words.push_back(word);
  }
  const bool throughPkexec = words.empty() && ::geteuid() != 0;
  if (throughPkexec) words.push_back("pkexec");
  words.push_back(program.string());
  words.insert(words.end(), args.begin(), args.end());
  ProcessCommand command;
  command.program = words.front();
  command.args.assign(words.begin() + 1, words.end());
  auto ran = runAndWait(command);
  if (!ran) return fail(ran.error());
  ElevatedOutcome outcome{.exitCode = ran->exitCode, .output = std::move(ran->output)};
  outcome.declined = throughPkexec && (ran->exitCode == kPkexecDismissed || ran->exitCode == kPkexecNotAuthorised);
  return outcome;
}

std::vector<std::string> LinuxProcesses::environment() const {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

Result<fs::path> LinuxProcesses::executablePath() const {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

}  // namespace varnok::platform::linux_impl

namespace varnok::platform {

std::vector<std::string> systemStepEnvironment(const fs::path& temp) {
  const std::string folder = temp.string();
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TEMP=" + folder, "TMP=" + folder, "TMPDIR=" + folder};
}

}  // namespace varnok::platform

#include <fcntl.h>
#include <grp.h>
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

// The environment a program started as `account` gets: the launcher's (or the one given), with the
// account's own home and name in place of root's.
std::vector<std::string> environmentOf(const Account& account, std::vector<std::string> env) {
  const std::vector<std::string> own = {"HOME=" + account.home, "USER=" + account.name, "LOGNAME=" + account.name};
  std::erase_if(env, [&](const std::string& entry) {
    for (const auto& replaced : own)
      if (entry.starts_with(replaced.substr(0, replaced.find('=') + 1))) return true;
    return false;
  });
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

// Starts the program in a session of its own as `account`: the child takes the account's groups, group and
// user, all three ids of each so that none leads back to root, then enters the working folder with those
// rights and runs the program. A step that fails ends the child before the program runs, and its reason
// comes back through a pipe that the program's start closes.
Result<pid_t> spawnAs(const ProcessCommand& process, const Account& account) {
  std::vector<std::string> argvItems{process.program.string()};
  argvItems.insert(argvItems.end(), process.args.begin(), process.args.end());
  CStrings argv(argvItems);
  const std::vector<std::string> envItems =
      environmentOf(account, process.env.empty() ? LinuxProcesses().environment() : process.env);
  CStrings envp(envItems);
  const std::string program = process.program.string();
  const std::string workingDir = process.workingDir.string();
  const bool search = program.find('/') == std::string::npos;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", errnoText()));
  enum Step : int { session, groups, group, user, folder, start };
  struct Failure {
    int step;
    int error;
  };
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(fmt::format("fork: {}", std::strerror(error)));
  }
  if (pid == 0) {
    // Only calls that are safe in the child of a process with threads, until the program runs.
    auto failed = [&](Step step) {
      Failure failure{step, errno};
      [[maybe_unused]] auto written = ::write(report[1], &failure, sizeof failure);
      ::_exit(127);
    };
    if (::setsid() < 0) failed(session);
    if (::setgroups(account.groups.size(), account.groups.data()) != 0) failed(groups);
    if (::setresgid(account.gid, account.gid, account.gid) != 0) failed(group);
    if (::setresuid(account.uid, account.uid, account.uid) != 0) failed(user);
    if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) failed(folder);
    if (search)
      ::execvpe(program.c_str(), argv.pointers.data(), envp.pointers.data());
    else
      ::execve(program.c_str(), argv.pointers.data(), envp.pointers.data());
    failed(start);
  }
  ::close(report[1]);
  Failure failure{};
  ssize_t n;
  while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof failure)) return pid;  // the program runs
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  const char* reason = std::strerror(failure.error);
  if (failure.step == start) return fail(fmt::format("fork/exec {}: {}", program, reason));
  static constexpr const char* steps[] = {"setsid", "setgroups", "setresgid", "setresuid", "chdir"};
  std::string what = steps[failure.step];
  if (failure.step == folder) what += " " + workingDir;
  return fail(
      fmt::format("запуск от имени пользователя {} ({}) не удался: {}: {}", account.name, account.uid, what, reason));
}

// A session of its own, so the child outlives the launcher's window and its terminal; as the player when
// asked to be and the launcher runs as root for one.
Result<pid_t> spawnOnItsOwn(const ProcessCommand& process) {
  if (process.asPlayer) {
    auto account = playerAccount();
    if (!account) return fail(Error::wrap("программа не запущена", account.error()));
    if (*account) return spawnAs(process, **account);
  }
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

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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

Result<pid_t> spawn(const ProcessCommand& process, SpawnAttrs& attrs) {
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

}  // namespace

Status LinuxProcesses::startDetached(const ProcessCommand& process) {
  SpawnAttrs attrs;
  // A session of its own, so the child outlives the launcher's window and its terminal.
  posix_spawnattr_setflags(&attrs.attr, POSIX_SPAWN_SETSID);
  auto pid = spawn(process, attrs);
  if (!pid) return fail(pid.error());
  // Nobody waits for the child's result, but its exit status must still be collected.
  std::thread([p = *pid] { waitpid(p, nullptr, 0); }).detach();
  return {};
}

Result<ProcessOutcome> LinuxProcesses::runAndWait(const ProcessCommand& process) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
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

#include "support/child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace varnok::testing {

pid_t forkEndingWithTest() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended between the fork and the line above, and then no signal comes.
    if (::getppid() != parent) ::_exit(127);
  }
  return pid;
}

}  // namespace varnok::testing

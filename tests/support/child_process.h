#pragma once

#include <sys/types.h>

namespace varnok::testing {

// fork() for a child that must not outlive the test process: the kernel kills the child (SIGKILL) when
// the test process ends, however it ends, also by an abort (a sanitizer halting on its first report)
// that skips the destructors which would have stopped it. The kernel ties this to the thread that forks,
// so call it from a thread that lasts as long as the child should (the test's own).
pid_t forkEndingWithTest();

}  // namespace varnok::testing

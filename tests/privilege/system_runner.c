/* Stands in for sudo between the launcher, run as a user of the test's own, and varnok-system, run as root:
 * installed setuid root by the test, it appends a line for each start to its log (root's file, which the user
 * cannot write) and runs the program as root with a fixed environment.
 *
 *   system-runner LOG BIN_DIR PROGRAM [ARG...]
 *
 * The log line: "uid=<the user who started it> <program> <args...>". BIN_DIR comes first on the program's
 * search path (the test's stand-in for dism). */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: system-runner LOG BIN_DIR PROGRAM [ARG...]\n");
    return 2;
  }
  const uid_t caller = getuid();
  FILE* log = fopen(argv[1], "a");
  if (!log) {
    perror(argv[1]);
    return 2;
  }
  fprintf(log, "uid=%u", (unsigned)caller);
  for (int i = 3; i < argc; ++i) fprintf(log, " %s", argv[i]);
  fprintf(log, "\n");
  fclose(log);

  if (setgid(0) != 0 || setuid(0) != 0) {
    perror("setuid");
    return 2;
  }
  char path[4096];
  snprintf(path, sizeof path, "PATH=%s:/usr/sbin:/usr/bin:/sbin:/bin", argv[2]);
  char* environment[] = {path, "HOME=/root", "LANG=C.UTF-8", NULL};
  execve(argv[3], argv + 3, environment);
  perror(argv[3]);
  return 127;
}

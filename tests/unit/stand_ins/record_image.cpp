// Stand-in for a program a system step starts: prints what the system started, one item a line: the image
// the kernel loaded ("exe" and /proc/self/exe's target), its working folder, then every environment entry.

#include <unistd.h>

#include <cstdio>
#include <filesystem>

extern char** environ;

int main() {
  std::error_code ec;
  std::printf("exe %s\n", std::filesystem::read_symlink("/proc/self/exe", ec).c_str());
  std::printf("cwd %s\n", std::filesystem::current_path(ec).c_str());
  for (char** entry = environ; *entry; ++entry) std::printf("env %s\n", *entry);
  return 0;
}

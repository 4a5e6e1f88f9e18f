#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/file_sync.h"
#include "platform/platform.h"

namespace varnok::platform {

std::FILE* openFile(const fs::path& path, const char* mode) {
  // "e": close on exec, so started programs never hold the launcher's files open.
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

bool syncFile(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

fs::path systemProgram(std::string_view name) { return fs::path(name); }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

}  // namespace varnok::platform

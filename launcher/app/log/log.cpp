#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

namespace varnok {
namespace {

std::mutex logMutex;
std::atomic<int> logFd{STDERR_FILENO};

std::string shortFileName(const char* path) {
  std::string_view p(path);
  auto slash = p.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

void logLine(std::string_view message, std::source_location where) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line = stamp;
  line += shortFileName(where.file_name());
  line += ':';
  line += std::to_string(where.line());
  line += ": ";
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';

  std::lock_guard lock(logMutex);
  const char* data = line.data();
  std::size_t left = line.size();
  int fd = logFd.load();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void initFileLogger(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
  if (ec) return;
  int fd = ::open((folder / "launcher.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::lock_guard lock(logMutex);
  logFd.store(fd);  // kept open for the rest of the process
}

}  // namespace varnok

#include "log/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace varnok {
namespace {

std::mutex logMutex;
std::FILE* logFile = stderr;  // guarded by logMutex

std::string shortFileName(const char* path) {
  std::string_view p(path);
  auto slash = p.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

void logLine(std::string_view message, std::source_location where) {
  std::string line;
  line.reserve(message.size() + 64);
  std::lock_guard lock(logMutex);
  // The reentrant conversion: it fills our own record, and it reads the time zone once per process, where
  // std::localtime (glibc's, with TZ unset) reloads it on every call, beside other threads' mktime().
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  line += stamp;
  line += shortFileName(where.file_name());
  line += ':';
  line += std::to_string(where.line());
  line += ": ";
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';

  // Written through at once: a line the launcher wrote before it crashed is in the file.
  std::fwrite(line.data(), 1, line.size(), logFile);
  std::fflush(logFile);
}

void initFileLogger(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
  if (ec) return;
  const fs::path file = folder / "launcher.log";
  bool created = !fs::exists(file, ec);
  std::FILE* opened = platform::openFile(file, "ab");
  if (!opened) return;
  if (created) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  std::lock_guard lock(logMutex);
  logFile = opened;  // kept open for the rest of the process
}

}  // namespace varnok

/*
 * File and command-line helpers that pass wide text to Windows and use UTF-16 forms of its calls.
 */
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#include <io.h>

#include <string>

#include "platform/file_sync.h"
#include "platform/platform.h"
#include "platform/windows/win_text.h"

namespace varnok::platform {

std::FILE* openFile(const fs::path& path, const char* mode) {
  // "N": not inherited, so started programs never hold the launcher's files open.
  return _wfopen(path.c_str(), windows_impl::widen(std::string(mode) + "N").c_str());
}

// The order matters: fflush moves the C library's buffer to the system, and _commit then has the
// system write it to disk.
bool syncFile(std::FILE* file) { return std::fflush(file) == 0 && _commit(_fileno(file)) == 0; }

fs::path systemProgram(std::string_view name) {
  wchar_t folder[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
  fs::path program = fs::path(std::wstring(folder, n)) / windows_impl::widen(name);
  if (!program.has_extension()) program += L".exe";
  return program;
}

// Reads the wide command line instead of the narrow argv, and starts at 1 to leave out the
// program's name.
std::vector<std::string> commandLineArguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i) args.push_back(windows_impl::narrow(wide[i]));
  if (wide) LocalFree(wide);
  return args;
}

}  // namespace varnok::platform

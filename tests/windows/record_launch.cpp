// Stand-in for a program the launcher starts: records how it was started into "<its name>.record" beside
// it, one item a line, UTF-8: the raw command line, the argument count and each argument, the working
// folder, then every environment entry.

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

static std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

int main() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring recordPath = std::wstring(self) + L".record";
  std::ofstream out(std::filesystem::path(recordPath), std::ios::binary | std::ios::trunc);

  out << "cmdline " << utf8(GetCommandLineW()) << "\n";
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  out << "argc " << argc << "\n";
  for (int i = 0; i < argc; ++i) out << "arg " << utf8(argv[i]) << "\n";
  LocalFree(argv);

  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  out << "cwd " << utf8(cwd) << "\n";

  STARTUPINFOW startup{};
  GetStartupInfoW(&startup);
  out << "show " << ((startup.dwFlags & STARTF_USESHOWWINDOW) ? static_cast<int>(startup.wShowWindow) : -1) << "\n";

  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) out << "env " << utf8(e) << "\n";
  FreeEnvironmentStringsW(block);
  out << "end\n";
  return 0;
}

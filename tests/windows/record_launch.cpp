// Stand-in for a program the launcher starts: records how it was started into "<its name>.record" beside
// it, one item a line, UTF-8: the raw command line, the argument count and each argument, the working
// folder, then every environment entry.
//
// VARNOK_STAND_IN_GAME makes it play a game client that lives on after the record: "run:SECONDS" runs that
// long and exits normally, "crash:SECONDS" runs that long and then writes through a null pointer, an access
// violation (0xC0000005) that nothing handles.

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
  out.close();

  wchar_t mode[64];
  DWORD length = GetEnvironmentVariableW(L"VARNOK_STAND_IN_GAME", mode, 64);
  if (length == 0 || length >= 64) return 0;
  std::wstring play(mode, length);
  auto colon = play.find(L':');
  if (colon == std::wstring::npos) return 0;
  Sleep(static_cast<DWORD>(_wtof(play.c_str() + colon + 1) * 1000));
  if (play.starts_with(L"crash:")) {
    // No error box: the process ends at once with the exception's code.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // The store itself is volatile: a plain one through an unknown pointer, never read again, is dropped by
    // the optimiser and the process would end normally.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }
  return 0;
}

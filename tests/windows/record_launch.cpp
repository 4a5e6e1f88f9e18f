// Stand-in for a program the launcher starts: records how it was started into "<its name>.record" beside
// it, one item a line, UTF-8: the raw command line, the argument count and each argument, the working
// folder, the executable of the process that started it, then every environment entry.
//
// VARNOK_STAND_IN_GAME (or, for a start that does not pass the environment, such as one through the
// desktop's Explorer, the first line of "<its name>.play" beside it) makes it play a game client that lives
// on after the record: "run:SECONDS" runs that long and exits normally, "crash:SECONDS" runs that long and
// then writes through a null pointer, an access violation (0xC0000005) that nothing handles.

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <filesystem>
#include <fstream>
#include <string>

static std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The executable of the process that started this one; empty when it has ended or can't be read.
static std::wstring parentImage() {
  DWORD self = GetCurrentProcessId(), parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  CloseHandle(snapshot);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (!process) return {};
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  std::wstring found = QueryFullProcessImageNameW(process, 0, image, &size) ? std::wstring(image, size) : L"";
  CloseHandle(process);
  return found;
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
  out << "parent " << utf8(parentImage().c_str()) << "\n";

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
  std::wstring play = length > 0 && length < 64 ? std::wstring(mode, length) : L"";
  if (play.empty()) {
    std::wifstream told(std::filesystem::path(std::wstring(self) + L".play"));
    std::getline(told, play);
  }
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

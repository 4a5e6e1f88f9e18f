#include "platform/windows/win_text.h"
#include "platform/windows/windows_platform.h"

#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <fmt/core.h>

namespace varnok::platform::windows_impl {
namespace {

struct Launch {
  STARTUPINFOW startup{};
  PROCESS_INFORMATION process{};
  DWORD error = 0;  // the system's code when the start failed
};

// The arguments as one command-line text, each quoted as it needs, for the shell's calls that take them so.
std::wstring argumentsText(const std::vector<std::string>& args) {
  std::wstring text;
  for (const auto& arg : args) text += (text.empty() ? L"" : L" ") + quoteArgument(widen(arg));
  return text;
}

// Starts the program; the caller owns the handles in `launch` when this succeeds.
Status create(const ProcessCommand& process, Launch& launch, bool inheritHandles) {
  launch.startup.cb = sizeof launch.startup;
  if (process.hidden) {
    launch.startup.dwFlags |= STARTF_USESHOWWINDOW;
    launch.startup.wShowWindow = SW_HIDE;
  }
  std::wstring commandLine = buildCommandLine(process.program.wstring(), process.args);
  std::wstring environment = process.env.empty() ? std::wstring() : buildEnvironmentBlock(process.env);
  std::wstring workingDir = process.workingDir.wstring();
  BOOL ok = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, inheritHandles, CREATE_UNICODE_ENVIRONMENT,
                           environment.empty() ? nullptr : environment.data(),
                           workingDir.empty() ? nullptr : workingDir.c_str(), &launch.startup, &launch.process);
  if (!ok) {
    launch.error = GetLastError();
    return fail(systemErrorText(launch.error));
  }
  return {};
}

// A process followed through its handle, which gives its exit code whether we started it or found it.
class Followed : public RunningProcess {
 public:
  // Takes over `process`, which the destructor closes. The handle needs the right to be waited on
  // and to be queried for its exit code.
  Followed(HANDLE process, std::chrono::steady_clock::time_point startedAt) : process_(process), startedAt_(startedAt) {}
  ~Followed() override { CloseHandle(process_); }
  std::chrono::steady_clock::time_point startedAt() const override { return startedAt_; }
  ProcessExit wait() override {
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    // An unreadable code gives a default ProcessExit.
    if (!GetExitCodeProcess(process_, &code)) return {};
    ProcessExit exit;
    exit.code = code;
    // An unhandled exception ends the process with the exception's code, an NTSTATUS of error severity.
    exit.crashed = (code & 0xC0000000u) == 0xC0000000u;
    // For example, 0xC0000005 has both top bits set and is described by hresultText, while an exit
    // code of 1 becomes the text "1".
    exit.text = exit.crashed ? hresultText(static_cast<long>(code)) : std::to_string(code);
    return exit;
  }

 private:
  HANDLE process_;
  std::chrono::steady_clock::time_point startedAt_;
};

// The process's start by the system's record, on the steady clock.
std::chrono::steady_clock::time_point startOf(HANDLE process) {
  auto now = std::chrono::steady_clock::now();
  FILETIME created, exited, kernel, user, current;
  // Without the system's record the process counts as started just now.
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return now;
  GetSystemTimeAsFileTime(&current);
  auto ticks = [](const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  // The wall clock may have been set back since the process started; the unsigned subtraction
  // would then wrap to a huge age, so the age is 0 instead.
  std::uint64_t age = ticks(current) > ticks(created) ? ticks(current) - ticks(created) : 0;  // 100 ns units
  // Ten units make a microsecond: a process created 2 seconds ago has an age of 20000000, which
  // gives 2000000 microseconds before `now`.
  return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::microseconds(age / 10));
}

// Compares ordinally and without regard to case, independent of the user's locale, which suits
// Windows file names.
bool sameText(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The full path of a process's executable; empty when it can't be read.
std::wstring imagePath(HANDLE process) {
  std::wstring buffer(32768, L'\0');
  // Goes in as the buffer's capacity in characters and comes back as the path's length without the
  // terminator.
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return {};
  buffer.resize(size);
  return buffer;
}

// ERROR_ELEVATION_REQUIRED, which MinGW-w64's winerror.h does not name.
constexpr DWORD kElevationRequired = 740;

// A program whose manifest asks for administrator rights can't be started with CreateProcessW from a token
// that lacks them (ERROR_ELEVATION_REQUIRED): ShellExecuteExW starts it, Windows asking the player first.
// Its environment is the launcher's own.
Result<std::unique_ptr<RunningProcess>> startWithConsent(const ProcessCommand& process) {
  auto startedAt = std::chrono::steady_clock::now();
  std::wstring program = process.program.wstring();
  std::wstring arguments = argumentsText(process.args);
  std::wstring folder = process.workingDir.wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = program.c_str();
  info.lpParameters = arguments.empty() ? nullptr : arguments.c_str();
  info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
  info.nShow = process.hidden ? SW_HIDE : SW_SHOWNORMAL;
  HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  BOOL ok = ShellExecuteExW(&info);
  DWORD error = GetLastError();
  if (SUCCEEDED(apartment)) CoUninitialize();
  if (!ok && error == ERROR_CANCELLED)
    return fail("запуск с правами администратора, которых просит программа, не подтверждён");
  if (!ok) return fail(systemErrorText(error));
  if (!info.hProcess) return fail("Windows не дала дескриптор запущенной программы");
  return std::unique_ptr<RunningProcess>(std::make_unique<Followed>(info.hProcess, startedAt));
}

}  // namespace

// The Followed object is dropped on return, which closes the handle and leaves the program
// running.
Status WindowsProcesses::startDetached(const ProcessCommand& process) {
  auto started = startFollowed(process);
  if (!started) return fail(started.error());
  return {};
}

Result<std::unique_ptr<RunningProcess>> WindowsProcesses::startFollowed(const ProcessCommand& process) {
  // An elevated launcher's token would pass to the program and to every DLL it loads from its folder: the
  // desktop starts it instead. A desktop elevated itself (no split token) has no lesser rights to give.
  if (process.asPlayer && runsElevated()) {
    auto desktop = desktopElevated();
    if (!desktop) return fail(Error::wrap("программа не запущена от имени пользователя", desktop.error()));
    if (!*desktop) return startThroughDesktop(process, kDesktopStartPatienceMilliseconds);
  }
  auto startedAt = std::chrono::steady_clock::now();
  Launch launch;
  if (auto started = create(process, launch, FALSE); !started) {
    if (process.asPlayer && launch.error == kElevationRequired) return startWithConsent(process);
    return fail(started.error());
  }
  CloseHandle(launch.process.hThread);
  return std::unique_ptr<RunningProcess>(std::make_unique<Followed>(launch.process.hProcess, startedAt));
}

Result<std::unique_ptr<RunningProcess>> WindowsProcesses::startThroughDesktop(const ProcessCommand& process,
                                                                              DWORD patienceMilliseconds) {
  HRESULT hr = openThroughDesktop(process.program.wstring(), argumentsText(process.args), process.workingDir.wstring(),
                                  process.hidden ? SW_HIDE : SW_SHOWNORMAL);
  if (FAILED(hr))
    return fail(fmt::format("программа не запущена от имени пользователя: рабочий стол Windows не ответил ({})",
                            hresultText(hr)));
  // Explorer gives no handle back: the process is found by its executable once it shows up.
  const ULONGLONG deadline = GetTickCount64() + patienceMilliseconds;
  for (;;) {
    if (auto found = findRunning(process.program)) return found;
    if (GetTickCount64() >= deadline) break;
    Sleep(50);
  }
  return fail(fmt::format("{} передан рабочему столу Windows, но его процесс не появился за {} с",
                          narrow(process.program.filename().wstring()), patienceMilliseconds / 1000));
}

std::unique_ptr<RunningProcess> WindowsProcesses::findRunning(const fs::path& program) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  const std::wstring wanted = program.lexically_normal().wstring();
  const std::wstring wantedName = program.filename().wstring();
  std::unique_ptr<RunningProcess> found;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in first.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
    // A cheap test on the bare file name, so that just the likely processes are opened.
    if (!sameText(entry.szExeFile, wantedName)) continue;
    // SYNCHRONIZE serves the waits, and the limited query right covers the path, times and exit
    // code. A process that can't be opened is skipped.
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (!process) continue;
    // The name alone could be another copy of the game in another folder.
    if (sameText(fs::path(imagePath(process)).lexically_normal().wstring(), wanted) &&
        WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
      // A wait of zero that times out means the process is still running; one that has ended can't
      // be returned. Followed now owns the handle, so it isn't closed here.
      found = std::make_unique<Followed>(process, startOf(process));
    } else {
      CloseHandle(process);
    }
  }
  CloseHandle(snapshot);
  return found;
}

Result<ProcessOutcome> WindowsProcesses::runAndWait(const ProcessCommand& process) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return fail(systemErrorText(GetLastError()));
  // The pipe made both ends inheritable, but the child needs just the write end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                           nullptr);

  Launch launch;
  launch.startup.dwFlags = STARTF_USESTDHANDLES;
  launch.startup.hStdInput = nul;
  launch.startup.hStdOutput = writeEnd;
  launch.startup.hStdError = writeEnd;
  auto started = create(process, launch, TRUE);
  // The child has its own copy. While this one stayed open, ReadFile below would never see the end
  // of the pipe and the loop would hang.
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(readEnd);
    return fail(started.error());
  }

  ProcessOutcome outcome;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) outcome.output.append(buffer, n);
  CloseHandle(readEnd);
  // Waited for after the output is drained: a child that fills the pipe blocks until someone
  // reads, so waiting first could leave both sides stuck.
  WaitForSingleObject(launch.process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(launch.process.hProcess, &code);
  // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
  outcome.exitCode = static_cast<int>(code);
  CloseHandle(launch.process.hThread);
  CloseHandle(launch.process.hProcess);
  return outcome;
}

Result<ElevatedOutcome> WindowsProcesses::runElevated(const fs::path& program, const std::vector<std::string>& args) {
  std::wstring parameters;
  for (const std::string& arg : args) parameters += (parameters.empty() ? L"" : L" ") + quoteArgument(widen(arg));
  // The shell's verbs want a single-threaded apartment on the calling thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  const std::wstring file = program.wstring();
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  const BOOL started = ShellExecuteExW(&info);
  const DWORD error = started ? ERROR_SUCCESS : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!started) {
    if (error == ERROR_CANCELLED) return ElevatedOutcome{.declined = true, .exitCode = 0, .output = {}};
    return fail(fmt::format("не удалось запустить {}: {}", narrow(file), systemErrorText(error)));
  }
  if (!info.hProcess) return fail(fmt::format("{} запущен без дескриптора процесса", narrow(file)));
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return ElevatedOutcome{.declined = false, .exitCode = static_cast<int>(code), .output = {}};
}

std::vector<std::string> WindowsProcesses::environment() const {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  // The block is a run of zero-terminated strings closed by an empty one, so each step skips a
  // string and its terminator.
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
    // Entries such as "=C:=C:\dir" are the shell's per-drive folders, not variables.
    if (entry[0] != L'=') out.push_back(narrow(entry));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

Result<fs::path> WindowsProcesses::executablePath() const {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(systemErrorText(GetLastError()));
    // A truncated path fills the buffer and returns its full size, so only a smaller result is
    // complete. Otherwise the buffer doubles, from 260 to 520 and so on.
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace varnok::platform::windows_impl

namespace varnok::platform {

namespace {

// A folder the system tells by its own call; empty when it can't.
std::wstring knownFolder(const KNOWNFOLDERID& id) {
  PWSTR found = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found))) folder = found;
  CoTaskMemFree(found);
  return folder;
}

}  // namespace

std::vector<std::string> systemStepEnvironment(const fs::path& temp) {
  using windows_impl::narrow;
  wchar_t buffer[MAX_PATH + 1];
  UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
  const std::wstring windows(buffer, n <= MAX_PATH ? n : 0);
  n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  const std::wstring system(buffer, n <= MAX_PATH ? n : 0);
  const std::string programData = narrow(knownFolder(FOLDERID_ProgramData));
  const std::string tempText = narrow(temp.wstring());
  // In the order Windows wants an environment block: by name, without regard to case.
  return {
      "ALLUSERSPROFILE=" + programData,
      "ComSpec=" + narrow(system + L"\\cmd.exe"),
      "OS=Windows_NT",
      "PATH=" + narrow(system),
      "ProgramData=" + programData,
      "ProgramFiles=" + narrow(knownFolder(FOLDERID_ProgramFiles)),
      "ProgramFiles(x86)=" + narrow(knownFolder(FOLDERID_ProgramFilesX86)),
      "SystemDrive=" + narrow(windows.substr(0, 2)),
      "SystemRoot=" + narrow(windows),
      "TEMP=" + tempText,
      "TMP=" + tempText,
      "windir=" + narrow(windows),
  };
}

}  // namespace varnok::platform

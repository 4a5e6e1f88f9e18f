#include "platform/windows/win_text.h"
#include "platform/windows/windows_platform.h"

namespace varnok::platform::windows_impl {
namespace {

struct Launch {
  STARTUPINFOW startup{};
  PROCESS_INFORMATION process{};
};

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
  if (!ok) return fail(systemErrorText(GetLastError()));
  return {};
}

}  // namespace

Status WindowsProcesses::startDetached(const ProcessCommand& process) {
  Launch launch;
  if (auto started = create(process, launch, FALSE); !started) return started;
  CloseHandle(launch.process.hThread);
  CloseHandle(launch.process.hProcess);
  return {};
}

Result<ProcessOutcome> WindowsProcesses::runAndWait(const ProcessCommand& process) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return fail(systemErrorText(GetLastError()));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                           nullptr);

  Launch launch;
  launch.startup.dwFlags = STARTF_USESTDHANDLES;
  launch.startup.hStdInput = nul;
  launch.startup.hStdOutput = writeEnd;
  launch.startup.hStdError = writeEnd;
  auto started = create(process, launch, TRUE);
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
  WaitForSingleObject(launch.process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(launch.process.hProcess, &code);
  outcome.exitCode = static_cast<int>(code);
  CloseHandle(launch.process.hThread);
  CloseHandle(launch.process.hProcess);
  return outcome;
}

std::vector<std::string> WindowsProcesses::environment() const {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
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
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace varnok::platform::windows_impl

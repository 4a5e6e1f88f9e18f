// with-environment NAME=VALUE... -- PROGRAM [ARG...]: runs the program with these variables added to (or
// replacing those of) its environment, passes its standard streams through and exits with its exit code.
// Tests under Wine need it: Wine hands a program its own APPDATA and TEMP whatever the Unix side sets.

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/windows/win_text.h"

using namespace varnok::platform::windows_impl;

namespace {

std::wstring upperName(const std::wstring& entry) {
  std::wstring name = entry.substr(0, entry.find(L'='));
  std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return std::towupper(c); });
  return name;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> added;
  int i = 1;
  for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) added.emplace_back(argv[i]);
  if (i + 1 >= argc) return 125;

  std::vector<std::string> environment;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    std::wstring entry(e);
    bool replaced = std::any_of(added.begin(), added.end(),
                                [&](const std::wstring& a) { return upperName(a) == upperName(entry); });
    if (!replaced) environment.push_back(narrow(entry));
  }
  FreeEnvironmentStringsW(block);
  for (const auto& entry : added) environment.push_back(narrow(entry));

  std::vector<std::string> args;
  for (int a = i + 2; a < argc; ++a) args.push_back(narrow(argv[a]));
  std::wstring commandLine = buildCommandLine(argv[i + 1], args);
  std::wstring environmentBlock = buildEnvironmentBlock(environment);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                      environmentBlock.data(), nullptr, &startup, &process))
    return 126;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}

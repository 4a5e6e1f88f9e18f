#include "platform/windows/win_text.h"
#include "platform/windows/windows_platform.h"

namespace varnok::platform::windows_impl {
namespace {

std::wstring objectName(std::wstring_view name) { return L"Local\\" + std::wstring(name); }

// The visible top-level window of `process` nearest the top that no other window owns.
HWND mainWindowOf(DWORD process) {
  struct Search {
    DWORD process;
    HWND found = nullptr;
  } search{process};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != search->process || !IsWindowVisible(window) || GetWindow(window, GW_OWNER)) return TRUE;
        search->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

bool claimSingleInstance(std::wstring_view name) {
  // A small shared section holding the first process's id; the handle stays open for the rest of the process.
  HANDLE section =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD), objectName(name).c_str());
  if (!section) return true;  // no claim is possible: never keep the launcher from starting over it
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(section);
    return false;
  }
  if (auto* first = static_cast<DWORD*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, sizeof(DWORD)))) {
    *first = GetCurrentProcessId();
    UnmapViewOfFile(first);
  }
  return true;
}

Status bringFirstInstanceForward(std::wstring_view name, DWORD patienceMilliseconds) {
  HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, objectName(name).c_str());
  if (!section) return fail("первый запуск лаунчера уже завершился: " + systemErrorText(GetLastError()));
  DWORD deadline = GetTickCount() + patienceMilliseconds;
  HWND window = nullptr;
  DWORD process = 0;
  // The first start may still be making its window (or be about to write its id).
  for (;;) {
    if (auto* first = static_cast<const DWORD*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(DWORD)))) {
      process = *first;
      UnmapViewOfFile(first);
    }
    if (process && (window = mainWindowOf(process))) break;
    if (static_cast<LONG>(GetTickCount() - deadline) >= 0) break;
    Sleep(100);
  }
  CloseHandle(section);
  if (!window) return fail("окно первого запуска лаунчера не найдено");
  AllowSetForegroundWindow(process);
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  if (!SetForegroundWindow(window)) return fail("окно первого запуска лаунчера не выведено на передний план");
  return {};
}

}  // namespace varnok::platform::windows_impl

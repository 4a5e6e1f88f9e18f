#include <cstdlib>

#include "platform/windows/win_text.h"
#include "platform/windows/windows_platform.h"

namespace varnok::platform::windows_impl {
namespace {

// An unset variable and an empty one both give an empty path, which callers join into a relative one.
fs::path envPath(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value ? fs::path(value) : fs::path();
}

}  // namespace

fs::path WindowsFolders::appData() const { return envPath(L"APPDATA"); }

fs::path WindowsFolders::desktop() const { return envPath(L"USERPROFILE") / "Desktop"; }

fs::path WindowsFolders::temp() const {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  return n ? fs::path(std::wstring(buffer, n)) : fs::path(L"C:\\Windows\\Temp");
}

fs::path WindowsFolders::programDataRoot() const {
  return fs::path(L"C:\\ProgramData\\MTA San Andreas All\\1.7\\GTA San Andreas");
}

// The game client is a 32-bit program: its Visual C++ runtime lives in the 32-bit system folder.
fs::path WindowsFolders::systemFolder() const { return fs::path(L"C:\\Windows\\SysWOW64"); }

}  // namespace varnok::platform::windows_impl

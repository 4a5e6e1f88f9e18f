#include <fmt/core.h>

#include <cstdlib>

// clang-format off
#include "platform/windows/win_text.h"
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
// clang-format on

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

fs::path localAppData() {
  if (const wchar_t* value = _wgetenv(L"LOCALAPPDATA"); value && *value) return fs::path(value);
  PWSTR known = nullptr;
  fs::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known))) folder = known;
  CoTaskMemFree(known);
  return folder;
}

fs::path WindowsFolders::programDataRoot() const {
  return fs::path(L"C:\\ProgramData\\MTA San Andreas All\\1.7\\GTA San Andreas");
}

// The game client is a 32-bit program: its Visual C++ runtime lives in the 32-bit system folder.
fs::path WindowsFolders::systemFolder() const { return fs::path(L"C:\\Windows\\SysWOW64"); }

// Owner Administrators; a protected list (nothing inherited from the program-data folder, where every user
// may create): SYSTEM and Administrators full control, everyone else read and execute, for this folder and
// everything made in it.
constexpr const wchar_t* kAdminOnlySecurity = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;WD)";

Result<fs::path> WindowsFolders::adminOnlyFolder() const {
  PWSTR programData = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData)))
    return fail("не найдена папка ProgramData");
  fs::path folder = fs::path(programData) / L"Varnok";
  CoTaskMemFree(programData);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlySecurity, SDDL_REVISION_1, &descriptor, nullptr))
    return fail(systemErrorText(GetLastError()));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  Status secured;
  if (!CreateDirectoryW(folder.c_str(), &attributes)) {
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      secured = fail(fmt::format("mkdir {}: {}", narrow(folder.wstring()), systemErrorText(error)));
    } else {
      // Anyone may have made it first, and whoever owns it can change its list: take it over, owner and list
      // (which also reaches what is in it), or don't use it.
      BOOL present = FALSE, defaulted = FALSE;
      PACL acl = nullptr;
      PSID owner = nullptr;
      GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
      GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
      DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION,
                                       owner, nullptr, acl, nullptr);
      if (rc != ERROR_SUCCESS)
        secured = fail(fmt::format("не удалось защитить папку {}: {}", narrow(folder.wstring()), systemErrorText(rc)));
    }
  }
  LocalFree(descriptor);
  if (!secured) return fail(secured.error());
  return folder;
}

}  // namespace varnok::platform::windows_impl

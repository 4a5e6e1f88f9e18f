#include <fmt/core.h>

#include <cstdlib>

// clang-format off
#include "platform/windows/win_text.h"
#include <aclapi.h>
#include <bcrypt.h>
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

namespace {

// Owner Administrators; a protected list (nothing inherited from the program-data folder, where every user
// may create): SYSTEM and Administrators full control, everyone else read and execute, for this folder and
// everything made in it.
constexpr const wchar_t* kAdminOnlySecurity = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;WD)";

struct Descriptor {
  PSECURITY_DESCRIPTOR value = nullptr;
  ~Descriptor() { LocalFree(value); }
};

Status adminOnlyDescriptor(Descriptor& descriptor) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlySecurity, SDDL_REVISION_1, &descriptor.value,
                                                            nullptr))
    return fail(systemErrorText(GetLastError()));
  return {};
}

// Removes what stands at `path`: a link (any reparse point) itself, a folder with everything in it, links
// in it as links. Best effort: what can't be removed stays.
void removeAll(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  std::error_code ignored;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    removeLink(path, ignored);
    return;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    return;
  }
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileW((path / L"*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring_view name = entry.cFileName;
      if (name != L"." && name != L"..") removeAll(path / entry.cFileName);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  RemoveDirectoryW(path.c_str());
}

// The folder when it is a real one owned by SYSTEM or Administrators: its list is then set again (anything
// an older version let in goes). Asked of the path and of a handle of the folder itself, never of what a
// reparse point leads to.
bool takeOver(const fs::path& folder, Descriptor& descriptor) {
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  HANDLE handle =
      CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR found = nullptr;
  bool taken = GetFileInformationByHandle(handle, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
               GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                               &found) == ERROR_SUCCESS &&
               (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  if (taken) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(descriptor.value, &present, &acl, &defaulted);
    taken = SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
  }
  LocalFree(found);
  CloseHandle(handle);
  return taken;
}

std::wstring randomSuffix() {
  unsigned char bytes[8] = {};
  BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  std::wstring hex;
  for (unsigned char byte : bytes) hex += widen(fmt::format("{:02x}", byte));
  return hex;
}

}  // namespace

Result<fs::path> WindowsFolders::adminOnlyFolder() const {
  PWSTR programData = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData)))
    return fail("не найдена папка ProgramData");
  const fs::path parent(programData);
  CoTaskMemFree(programData);
  const fs::path folder = parent / L"Varnok";
  Descriptor descriptor;
  if (auto made = adminOnlyDescriptor(descriptor); !made) return fail(made.error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.value, FALSE};
  // Anyone may make it first: as a junction, as a folder of their own (whose owner can change its list and
  // may hold a handle opened before any change), with folders of their own in it. Such a thing goes: a link
  // removed as the link, a folder moved aside in one rename (the program-data folder lets administrators
  // rename any child) and removed there; the folder is then made anew. Twice at most: someone making it
  // again at once wins nothing but a refusal.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (CreateDirectoryW(folder.c_str(), &attributes)) return folder;
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS)
      return fail(fmt::format("mkdir {}: {}", narrow(folder.wstring()), systemErrorText(error)));
    if (takeOver(folder, descriptor)) return folder;
    // A link goes as the link; only a real folder is moved aside (Wine moves what a link made on the Unix
    // side points to, not the link).
    std::error_code removed;
    const DWORD found = GetFileAttributesW(folder.c_str());
    if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_REPARSE_POINT)) {
      if (!removeLink(folder, removed))
        return fail(fmt::format("не удалось убрать чужую папку {}: {}", narrow(folder.wstring()), removed.message()));
      continue;
    }
    const fs::path aside = parent / (L"Varnok-" + randomSuffix() + L".removed");
    if (!MoveFileExW(folder.c_str(), aside.c_str(), 0))
      return fail(fmt::format("не удалось убрать чужую папку {}: {}", narrow(folder.wstring()),
                              systemErrorText(GetLastError())));
    removeAll(aside);
  }
  return fail(fmt::format("папку {} снова заняла другая программа", narrow(folder.wstring())));
}

}  // namespace varnok::platform::windows_impl

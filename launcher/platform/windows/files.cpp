#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#include <io.h>

#include <string>

#include "platform/file_sync.h"
#include "platform/platform.h"
#include "platform/windows/win_text.h"

namespace varnok::platform {

std::FILE* openFile(const fs::path& path, const char* mode) {
  // "N": not inherited, so started programs never hold the launcher's files open.
  return _wfopen(path.c_str(), windows_impl::widen(std::string(mode) + "N").c_str());
}

bool syncFile(std::FILE* file) { return std::fflush(file) == 0 && _commit(_fileno(file)) == 0; }

EntryKind entryKind(const fs::path& path, std::error_code& error) {
  error.clear();
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryKind::missing;
    error = std::error_code(static_cast<int>(code), std::system_category());
    return EntryKind::other;
  }
  // The folder's listing tells the entry's own attributes too; either one naming a reparse point is enough.
  WIN32_FIND_DATAW listed{};
  HANDLE find = FindFirstFileW(path.c_str(), &listed);
  if (find != INVALID_HANDLE_VALUE) {
    attributes |= listed.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    FindClose(find);
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::other;
  return EntryKind::file;
}

bool removeLink(const fs::path& path, std::error_code& error) {
  error.clear();
  // A link to a folder (a junction) goes as a folder does: removing it removes the link, not the folder's
  // contents. A link to a file goes as a file.
  DWORD attributes = GetFileAttributesW(path.c_str());
  bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  if (folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return true;
  error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  return false;
}

// What an elevated launcher makes in the game folder inherits that folder's access, which is the player's:
// nothing to hand over.
Status handToPlayer(const fs::path&, std::string_view) { return {}; }

fs::path systemProgram(std::string_view name) {
  wchar_t folder[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
  fs::path program = fs::path(std::wstring(folder, n)) / windows_impl::widen(name);
  if (!program.has_extension()) program += L".exe";
  return program;
}

std::vector<std::string> commandLineArguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i) args.push_back(windows_impl::narrow(wide[i]));
  if (wide) LocalFree(wide);
  return args;
}

}  // namespace varnok::platform

#include <windows.h>
// after windows.h, which it needs
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cerrno>

#include <string>

#include "platform/file_sync.h"
#include "platform/platform.h"
#include "platform/windows/win_text.h"

namespace varnok::platform {

std::FILE* openFile(const fs::path& path, const char* mode) {
  // "N": not inherited, so started programs never hold the launcher's files open.
  return _wfopen(path.c_str(), windows_impl::widen(std::string(mode) + "N").c_str());
}

// The order matters: fflush moves the C library's buffer to the system, and _commit then has the
// system write it to disk.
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

std::FILE* openPlainFile(const fs::path& path) {
  // The path's own attributes first: Wine shows a link made on the Unix side as a reparse point only there.
  DWORD attributes = GetFileAttributesW(path.c_str());
  HANDLE file = INVALID_HANDLE_VALUE;
  int refused = 0;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    refused = ENOENT;
  } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    refused = ELOOP;
  } else {
    // Read sharing only: nothing rewrites or removes the file while it is read. The reparse point itself
    // is opened, never what it points to, and the handle is asked again.
    file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (file == INVALID_HANDLE_VALUE)
      refused = GetLastError() == ERROR_SHARING_VIOLATION ? EBUSY : EACCES;
    else if (!GetFileInformationByHandle(file, &info))
      refused = EIO;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      refused = ELOOP;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      refused = EISDIR;
  }
  if (refused) {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    errno = refused;
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    errno = EMFILE;
    return nullptr;
  }
  std::FILE* opened = _fdopen(fd, "rb");
  if (!opened) {
    refused = errno;
    _close(fd);  // closes the handle with it
    errno = refused;
  }
  return opened;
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

// Reads the wide command line instead of the narrow argv, and starts at 1 to leave out the
// program's name.
std::vector<std::string> commandLineArguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i) args.push_back(windows_impl::narrow(wide[i]));
  if (wide) LocalFree(wide);
  return args;
}

}  // namespace varnok::platform

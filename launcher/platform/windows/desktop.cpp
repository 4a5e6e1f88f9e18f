#include "platform/windows/win_text.h"

#include <shellapi.h>
#include <shobjidl.h>

#include <cwctype>

#include "platform/windows/windows_platform.h"

namespace varnok::platform::windows_impl {

Status WindowsDesktop::openFolder(const fs::path& folder) {
  // By full path: Explorer lives in the Windows folder, and a bare name would be looked up beside the
  // launcher first.
  wchar_t windowsFolder[MAX_PATH + 1];
  // The result is the length without the terminator, or the size needed when the buffer is too
  // small, so 0 and anything above MAX_PATH both count as failure.
  UINT n = GetWindowsDirectoryW(windowsFolder, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return fail(systemErrorText(GetLastError()));
  WindowsProcesses processes;
  return processes.startDetached(ProcessCommand{.program = fs::path(std::wstring(windowsFolder, n)) / L"explorer.exe",
                                                .args = {narrow(folder.wstring())},
                                                .env = {},
                                                .workingDir = {}});
}

Status WindowsDesktop::openUrl(const std::string& url) {
  std::wstring wide = widen(url);
  std::wstring lower;
  for (wchar_t c : wide) lower.push_back(static_cast<wchar_t>(std::towlower(c)));
  if (lower.rfind(L"http://", 0) != 0 && lower.rfind(L"https://", 0) != 0 && lower.rfind(L"mailto:", 0) != 0)
    return fail("адрес не открывается: " + url);
  // A browser started by an elevated launcher would run as administrator ("administrator mode"), and so would
  // everything it opens. Nothing opens rather than that.
  if (runsElevated()) {
    if (HRESULT hr = openThroughDesktop(wide, {}, {}, SW_SHOWNORMAL); FAILED(hr))
      return fail("адрес не открыт от имени пользователя: рабочий стол Windows не ответил (" + hresultText(hr) + ")");
    return {};
  }
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return fail(systemErrorText(GetLastError()));
  return {};
}

// Gives the chosen folder's path, an empty string when the user cancels, and an error when the
// dialog fails, so callers must tell an empty success from a failure. Show blocks until the dialog
// is closed.
Result<std::string> pickFolder(void* owner, const std::string& title) {
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  IFileOpenDialog* dialog = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog));
  Result<std::string> result = std::string();
  if (FAILED(hr)) {
    result = fail(systemErrorText(static_cast<DWORD>(hr)));
  } else {
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Added to the dialog's existing options, so its defaults stay. FOS_FORCEFILESYSTEM limits the
    // choice to items with a file system path, which SIGDN_FILESYSPATH needs below.
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
    dialog->SetTitle(widen(title).c_str());
    hr = dialog->Show(static_cast<HWND>(owner));
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
      result = std::string();
    } else if (FAILED(hr)) {
      result = fail(systemErrorText(static_cast<DWORD>(hr)));
    } else {
      IShellItem* item = nullptr;
      PWSTR path = nullptr;
      if (SUCCEEDED(dialog->GetResult(&item)) && SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        result = narrow(path);
        CoTaskMemFree(path);
      } else {
        result = fail("не удалось получить выбранную папку");
      }
      // `item` can be set even when GetDisplayName failed, so it is released on both branches.
      if (item) item->Release();
    }
    dialog->Release();
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return result;
}

}  // namespace varnok::platform::windows_impl

namespace varnok::platform {

Platform& systemPlatform() {
  using namespace windows_impl;
  static WindowsFolders folders;
  static WindowsRegistry registry;
  static WindowsRegistry userRegistry(HKEY_CURRENT_USER);
  static WindowsProcesses processes;
  static WindowsMachine machine;
  static WindowsDesktop desktop;
  static Platform platform{folders, registry, userRegistry, registry, processes, machine, desktop};
  return platform;
}

}  // namespace varnok::platform

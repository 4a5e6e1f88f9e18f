#include "platform/windows/win_text.h"

#include <exdisp.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shobjidl.h>

#include <cwctype>

#include "platform/windows/windows_platform.h"

namespace varnok::platform::windows_impl {

Status WindowsDesktop::openFolder(const fs::path& folder) {
  // By full path: Explorer lives in the Windows folder, and a bare name would be looked up beside the
  // launcher first.
  wchar_t windowsFolder[MAX_PATH + 1];
  UINT n = GetWindowsDirectoryW(windowsFolder, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return fail(systemErrorText(GetLastError()));
  WindowsProcesses processes;
  return processes.startDetached(ProcessCommand{.program = fs::path(std::wstring(windowsFolder, n)) / L"explorer.exe",
                                                .args = {narrow(folder.wstring())},
                                                .env = {},
                                                .workingDir = {}});
}

namespace {

bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool result =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
  CloseHandle(token);
  return result;
}

// Holds one COM reference and gives it up at the end of its scope.
template <class T>
struct Held {
  T* p = nullptr;
  ~Held() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  void** put() { return reinterpret_cast<void**>(&p); }
};

// Has the desktop's own Explorer open `target`, so whatever opens it (the browser) runs with the desktop's
// rights rather than with an elevated launcher's: the shell folder view of the desktop window hands out the
// Shell.Application object of Explorer's process, whose ShellExecute runs there.
HRESULT openThroughDesktop(const std::wstring& target) {
  HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT hr = [&] {
    Held<IShellWindows> windows;
    HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.put());
    if (FAILED(hr)) return hr;
    VARIANT none;
    VariantInit(&none);
    long desktopWindow = 0;
    Held<IDispatch> desktop;
    hr = windows->FindWindowSW(&none, &none, SWC_DESKTOP, &desktopWindow, SWFO_NEEDDISPATCH,
                               reinterpret_cast<IDispatch**>(desktop.put()));
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    Held<IServiceProvider> services;
    Held<IShellBrowser> browser;
    Held<IShellView> view;
    Held<IDispatch> background;
    Held<IShellFolderViewDual> folderView;
    Held<IDispatch> application;
    Held<IShellDispatch2> shell;
    if (FAILED(hr = desktop->QueryInterface(IID_IServiceProvider, services.put())) ||
        FAILED(hr = services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.put())) ||
        FAILED(hr = browser->QueryActiveShellView(reinterpret_cast<IShellView**>(view.put()))) ||
        FAILED(hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.put())) ||
        FAILED(hr = background->QueryInterface(IID_IShellFolderViewDual, folderView.put())) ||
        FAILED(hr = folderView->get_Application(reinterpret_cast<IDispatch**>(application.put()))) ||
        FAILED(hr = application->QueryInterface(IID_IShellDispatch2, shell.put())))
      return hr;
    BSTR file = SysAllocString(target.c_str());
    BSTR verb = SysAllocString(L"open");
    VARIANT noArguments, noFolder, operation, show;
    VariantInit(&noArguments);
    VariantInit(&noFolder);
    VariantInit(&operation);
    operation.vt = VT_BSTR;
    operation.bstrVal = verb;
    VariantInit(&show);
    show.vt = VT_I4;
    show.lVal = SW_SHOWNORMAL;
    hr = file && verb ? shell->ShellExecute(file, noArguments, noFolder, operation, show) : E_OUTOFMEMORY;
    SysFreeString(file);
    SysFreeString(verb);
    return hr;
  }();
  if (SUCCEEDED(apartment)) CoUninitialize();
  return hr;
}

}  // namespace

Status WindowsDesktop::openUrl(const std::string& url) {
  std::wstring wide = widen(url);
  std::wstring lower;
  for (wchar_t c : wide) lower.push_back(static_cast<wchar_t>(std::towlower(c)));
  if (lower.rfind(L"http://", 0) != 0 && lower.rfind(L"https://", 0) != 0 && lower.rfind(L"mailto:", 0) != 0)
    return fail("адрес не открывается: " + url);
  // A browser started by an elevated launcher would run as administrator ("administrator mode"), and so would
  // everything it opens. Nothing opens rather than that.
  if (elevated()) {
    if (HRESULT hr = openThroughDesktop(wide); FAILED(hr))
      return fail("адрес не открыт от имени пользователя: рабочий стол Windows не ответил (" + hresultText(hr) + ")");
    return {};
  }
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return fail(systemErrorText(GetLastError()));
  return {};
}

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

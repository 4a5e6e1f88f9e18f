// The desktop's own Explorer, for what an elevated launcher must start as the player: the shell folder view
// of the desktop window hands out the Shell.Application object of Explorer's process, and what its
// ShellExecute starts runs with the desktop's rights, not with the launcher's.

#include "platform/windows/win_text.h"

#include <exdisp.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shobjidl.h>

#include <fmt/core.h>

#include "platform/windows/windows_platform.h"

namespace varnok::platform::windows_impl {
namespace {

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

// A single-threaded apartment for the calls of one scope, when the thread has none yet.
struct Apartment {
  HRESULT entered = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ~Apartment() {
    if (SUCCEEDED(entered)) CoUninitialize();
  }
};

// The desktop's window among the shell's windows, and its automation object.
HRESULT findDesktop(long& window, Held<IDispatch>& desktop) {
  Held<IShellWindows> windows;
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.put());
  if (FAILED(hr)) return hr;
  VARIANT none;
  VariantInit(&none);
  hr = windows->FindWindowSW(&none, &none, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH,
                             reinterpret_cast<IDispatch**>(desktop.put()));
  return hr == S_OK ? hr : (FAILED(hr) ? hr : E_FAIL);  // S_FALSE: no desktop
}

bool tokenElevated(HANDLE process, bool& elevated) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  elevated = elevation.TokenIsElevated != 0;
  return read;
}

}  // namespace

bool runsElevated() {
  bool elevated = false;
  return tokenElevated(GetCurrentProcess(), elevated) && elevated;
}

Result<bool> desktopElevated() {
  Apartment apartment;
  long window = 0;
  Held<IDispatch> desktop;
  if (HRESULT hr = findDesktop(window, desktop); FAILED(hr))
    return fail(fmt::format("рабочий стол Windows не найден ({})", hresultText(hr)));
  DWORD id = 0;
  GetWindowThreadProcessId(reinterpret_cast<HWND>(static_cast<LONG_PTR>(window)), &id);
  HANDLE process = id ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id) : nullptr;
  if (!process) return fail("процесс рабочего стола Windows не открыт: " + systemErrorText(GetLastError()));
  bool elevated = false;
  bool read = tokenElevated(process, elevated);
  DWORD error = GetLastError();
  CloseHandle(process);
  if (!read) return fail("права рабочего стола Windows не прочитаны: " + systemErrorText(error));
  return elevated;
}

HRESULT openThroughDesktop(const std::wstring& file, const std::wstring& arguments, const std::wstring& folder,
                           int show) {
  Apartment apartment;
  long window = 0;
  Held<IDispatch> desktop;
  Held<IServiceProvider> services;
  Held<IShellBrowser> browser;
  Held<IShellView> view;
  Held<IDispatch> background;
  Held<IShellFolderViewDual> folderView;
  Held<IDispatch> application;
  Held<IShellDispatch2> shell;
  HRESULT hr;
  if (FAILED(hr = findDesktop(window, desktop)) ||
      FAILED(hr = desktop->QueryInterface(IID_IServiceProvider, services.put())) ||
      FAILED(hr = services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.put())) ||
      FAILED(hr = browser->QueryActiveShellView(reinterpret_cast<IShellView**>(view.put()))) ||
      FAILED(hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.put())) ||
      FAILED(hr = background->QueryInterface(IID_IShellFolderViewDual, folderView.put())) ||
      FAILED(hr = folderView->get_Application(reinterpret_cast<IDispatch**>(application.put()))) ||
      FAILED(hr = application->QueryInterface(IID_IShellDispatch2, shell.put())))
    return hr;
  // Each optional part left out is VT_EMPTY: the default (no arguments, Explorer's own folder).
  auto text = [](const std::wstring& value) {
    VARIANT v;
    VariantInit(&v);
    if (!value.empty()) {
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(value.c_str());
    }
    return v;
  };
  BSTR target = SysAllocString(file.c_str());
  VARIANT args = text(arguments), dir = text(folder), verb = text(L"open"), how;
  VariantInit(&how);
  how.vt = VT_I4;
  how.lVal = show;
  bool allocated = target && verb.bstrVal && (arguments.empty() || args.bstrVal) && (folder.empty() || dir.bstrVal);
  hr = allocated ? shell->ShellExecute(target, args, dir, verb, how) : E_OUTOFMEMORY;
  SysFreeString(target);
  VariantClear(&args);
  VariantClear(&dir);
  VariantClear(&verb);
  return hr;
}

}  // namespace varnok::platform::windows_impl

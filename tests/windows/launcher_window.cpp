// Stands in for a running launcher where the real window can't open (Wine has no WebView2 runtime): a window of
// the launcher's class that closes on WM_CLOSE, or with --stay ignores it, as a launcher busy elsewhere would.
#include <windows.h>

#include <cwchar>

namespace {
bool stay = false;

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE && stay) return 0;
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}
}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  stay = std::wcsstr(GetCommandLineW(), L"--stay") != nullptr;
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = L"VarnokLauncherWindow";
  if (!RegisterClassW(&windowClass)) return 1;
  if (!CreateWindowW(windowClass.lpszClassName, L"MTA Varnok", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                     nullptr, instance, nullptr))
    return 1;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

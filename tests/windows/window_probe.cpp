// window-probe WHAT COMMAND [ARG...]: looks at the launcher's window ("window": the window of class
// VarnokLauncherWindow) or at its dialog ("dialog": the dialog box titled "MTA Varnok") from another process.
// Exit status 1 when there is none.
//   client                 prints "LEFT TOP WIDTH HEIGHT" of its client area, in the screen's pixels
//   state                  prints "minimised=0|1 foreground=0|1"
//   minimise               minimises it
//   dpichanged DPI L T R B (window only, test builds) has it handle WM_DPICHANGED for DPI with the suggested
//                          rectangle L T R B (the system carries that rectangle within a process only)
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// Sees the screen's pixels, not a scaled picture of them.
void becomeDpiAware() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  auto setContext = reinterpret_cast<SetContext>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  if (!setContext || !setContext(reinterpret_cast<HANDLE>(-4)))  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    SetProcessDPIAware();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  becomeDpiAware();
  std::wstring what = argv[1], command = argv[2];
  HWND window =
      what == L"dialog" ? FindWindowW(L"#32770", L"MTA Varnok") : FindWindowW(L"VarnokLauncherWindow", nullptr);
  if (!window) return 1;
  if (command == L"client") {
    RECT client;
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    std::printf("%ld %ld %ld %ld\n", origin.x, origin.y, client.right - client.left, client.bottom - client.top);
  } else if (command == L"state") {
    std::printf("minimised=%d foreground=%d\n", IsIconic(window) ? 1 : 0, GetForegroundWindow() == window ? 1 : 0);
  } else if (command == L"minimise") {
    ShowWindow(window, SW_MINIMIZE);
  } else if (command == L"dpichanged" && argc == 8) {
    struct {
      UINT dpi;
      RECT suggested;
    } change{static_cast<UINT>(_wtoi(argv[3])), {_wtoi(argv[4]), _wtoi(argv[5]), _wtoi(argv[6]), _wtoi(argv[7])}};
    COPYDATASTRUCT data{0x56445043, sizeof change, &change};  // "VDPC"
    if (!SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data))) return 3;
  } else {
    return 2;
  }
  return 0;
}

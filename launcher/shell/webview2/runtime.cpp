#include "runtime.h"

#include <versionhelpers.h>

#include <fmt/core.h>

#include <cstdlib>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/text_path.h"
#include "common/job_folder.h"
#include "log/log.h"
#include "platform/windows/win_text.h"
#include "platform/windows/windows_platform.h"
#include "service/http_client.h"
#include "transfer/file_sink.h"
#include "transfer/transfer.h"

namespace varnok::shell {
namespace {

using platform::windows_impl::narrow;

// Microsoft's Evergreen bootstrapper: a small program that downloads and installs the current runtime.
constexpr const char* kBootstrapperUrl = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
// Whom its Authenticode signature must name: the organisation of the signing certificate.
constexpr const char* kBootstrapperSigner = "Microsoft Corporation";

std::string bootstrapperUrl() {
#ifdef VARNOK_TEST_HOOKS
  // Test builds: VARNOK_TEST_WEBVIEW2_SETUP_URL stands in for Microsoft's address. What it serves still has to
  // pass the signature check below before it runs.
  if (const wchar_t* url = _wgetenv(L"VARNOK_TEST_WEBVIEW2_SETUP_URL"); url && *url) return narrow(url);
#endif
  return kBootstrapperUrl;
}

constexpr const wchar_t* kOfferTitle = L"MTA Varnok";
constexpr const wchar_t* kOfferMissing =
    L"Для работы лаунчера нужен компонент Microsoft Edge WebView2 Runtime, но он не установлен.\n\n"
    L"Скачать и установить его сейчас? Понадобится подключение к интернету.";
constexpr const wchar_t* kInstalling =
    L"Загружается и устанавливается Microsoft Edge WebView2 Runtime.\n\n"
    L"Это может занять несколько минут. Лаунчер откроется сам, когда установка закончится.";
constexpr const wchar_t* kNoRuntimeForThisWindows =
    L"Для работы лаунчера нужен компонент Microsoft Edge WebView2 Runtime версии 110 или новее, а для Windows 7, "
    L"8 и 8.1 таких версий нет.\n\nЧтобы играть, обновите Windows до версии 10 или 11.";
constexpr const wchar_t* kOfferTooOld =
    L"Для работы лаунчера нужна более новая версия компонента Microsoft Edge WebView2 Runtime.\n\n"
    L"Скачать и установить её сейчас? Понадобится подключение к интернету.";

// The installed runtime's version, none when there is none.
std::optional<std::wstring> installedVersion(const WebView2Loader& loader) {
  LPWSTR version = nullptr;
  HRESULT hr = loader.availableVersion(nullptr, &version);
  std::optional<std::wstring> found;
  if (SUCCEEDED(hr) && version) found = version;
  CoTaskMemFree(version);
  return found;
}

// The four numbers of a version; none when the text does not start with them.
std::optional<std::array<unsigned long, 4>> versionNumbers(std::wstring_view text) {
  std::array<unsigned long, 4> numbers{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != L'.') return std::nullopt;
      ++at;
    }
    std::size_t digits = 0;
    unsigned long value = 0;
    while (at < text.size() && text[at] >= L'0' && text[at] <= L'9' && digits < 9) {
      value = value * 10 + static_cast<unsigned long>(text[at++] - L'0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    numbers[i] = value;
  }
  if (at < text.size() && text[at] != L' ') return std::nullopt;
  return numbers;
}

// Windows 7, 8 and 8.1 get no runtime newer than 109: the offer could not help there.
bool runtimeCanBeInstalled() { return IsWindowsVersionOrGreater(10, 0, 0); }

Status installRuntime(App& app) {
  // The launcher runs as the player, and so does the bootstrapper: started without administrator rights it
  // installs the runtime for this user. It gains no rights a program of the player's could take by planting
  // a file beside it, so it goes into a new folder of the player's own, removed with it afterwards.
  auto folder = JobFolder::makeIn(app.platform().folders.temp());
  if (!folder)
    return fail(fmt::format("нет папки для установщика Microsoft Edge WebView2 Runtime: {}", folder.error().text()));
  auto setup = (*folder)->path() / L"MicrosoftEdgeWebview2Setup.exe";
  // Microsoft's own host, verified against the system's certificate store: this is not the project's service,
  // so none of its pins apply.
  logf("Загрузка установщика WebView2 Runtime в {}", toText(setup));
  HttpClient microsoft(HttpClientOptions{});
  FileSink sink(setup, nullptr);
  TransferEnd end = transferOnce(microsoft, TransferRequest{{bootstrapperUrl()}, {}}, sink, {});
  Status saved = end.done() ? sink.close() : fail(*end.error);
  if (!saved)
    return fail(
        fmt::format("не удалось скачать установщик Microsoft Edge WebView2 Runtime ({})", saved.error().text()));
  // It runs only as Microsoft signed it, held while it is checked and run: nothing can rewrite it in between.
  // The hold ends before the folder goes (declared after it).
  platform::ProgramTrust trust;
  trust.signer = kBootstrapperSigner;
  auto held = platform::holdVerifiedProgram(setup, trust);
  if (!held)
    return fail(fmt::format("установщик Microsoft Edge WebView2 Runtime не запущен: {}", held.error().text()));
  logf("Подпись установщика WebView2 Runtime проверена: {}", (*held)->proof());
  auto outcome = app.platform().processes.runAndWait({(*held)->runPath(), {"/silent", "/install"}, {}, {}, false});
  if (!outcome)
    return fail(
        fmt::format("не удалось запустить установщик Microsoft Edge WebView2 Runtime: {}", outcome.error().text()));
  if (outcome->exitCode != 0)
    return fail(fmt::format("установщик Microsoft Edge WebView2 Runtime завершился с кодом {}", outcome->exitCode));
  return {};
}

// Runs `work` on a thread of its own while a small window says that the runtime is being installed: the
// bootstrapper downloads and installs silently, for minutes, and the player would otherwise see nothing at all.
Status whileShowingInstall(const std::function<Status()>& work) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32514));  // IDC_WAIT
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = L"VarnokRuntimeInstall";
  RegisterClassExW(&windowClass);
  const int width = 460, height = 120;
  HWND window =
      CreateWindowExW(WS_EX_TOPMOST, windowClass.lpszClassName, kOfferTitle, WS_POPUP | WS_CAPTION | WS_BORDER,
                      (GetSystemMetrics(SM_CXSCREEN) - width) / 2, (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width,
                      height, nullptr, nullptr, instance, nullptr);
  if (window) {
    RECT client;
    GetClientRect(window, &client);
    HWND label = CreateWindowExW(0, L"STATIC", kInstalling, WS_CHILD | WS_VISIBLE | SS_CENTER, 16, 16,
                                 client.right - 32, client.bottom - 32, window, nullptr, instance, nullptr);
    SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
  }
  Status outcome;
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread worker([&] {
    HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // COM, for the Windows calls the install may make
    outcome = work();
    if (SUCCEEDED(apartment)) CoUninitialize();
    SetEvent(done);
  });
  while (MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  worker.join();
  CloseHandle(done);
  if (window) DestroyWindow(window);
  return outcome;
}

}  // namespace

bool runtimeUsable(std::wstring_view version) {
  auto found = versionNumbers(version);
  return found && *found >= *versionNumbers(kMinimumRuntimeVersion);
}

Result<WebView2Loader> loadWebView2Loader(App& app) {
  auto exe = app.platform().processes.executablePath();
  if (!exe) return fail(exe.error());
  auto path = exe->parent_path() / L"WebView2Loader.dll";
  // The DLLs the loader itself imports come from the system folder only, never from beside it.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return fail(fmt::format("не удалось загрузить {} (код {})", toText(path), GetLastError()));
  WebView2Loader loader;
  loader.createEnvironment = reinterpret_cast<decltype(loader.createEnvironment)>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  loader.availableVersion = reinterpret_cast<decltype(loader.availableVersion)>(
      reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (!loader.createEnvironment || !loader.availableVersion)
    return fail(fmt::format("{} не того формата: в нём нет нужных функций", toText(path)));
  return loader;
}

Status ensureWebView2Runtime(App& app, const WebView2Loader& loader) {
  auto version = installedVersion(loader);
  if (version && runtimeUsable(*version)) {
    logf("WebView2 Runtime {}", narrow(*version));
    return {};
  }
  if (version)
    logf("⚠️ WebView2 Runtime {} устарел: нужна версия {} или новее", narrow(*version),
         narrow(kMinimumRuntimeVersion));
  else
    logf("⚠️ WebView2 Runtime не установлен");
  if (!runtimeCanBeInstalled()) {
    MessageBoxW(nullptr, kNoRuntimeForThisWindows, kOfferTitle, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return fail(
        "Microsoft Edge WebView2 Runtime версии 110 или новее не выпускается для этой версии Windows: "
        "нужна Windows 10 или 11");
  }
  int answer = MessageBoxW(nullptr, version ? kOfferTooOld : kOfferMissing, kOfferTitle,
                           MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND);
  if (answer != IDYES) {
    logf("Установка WebView2 Runtime отклонена");
    return fail("Microsoft Edge WebView2 Runtime не установлен: установка отклонена");
  }
  if (auto installed = whileShowingInstall([&app] { return installRuntime(app); }); !installed) {
    logf("⚠️ {}", installed.error().text());
    return fail(fmt::format("Microsoft Edge WebView2 Runtime не установлен: {}", installed.error().text()));
  }
  version = installedVersion(loader);
  if (!version || !runtimeUsable(*version))
    return fail("Microsoft Edge WebView2 Runtime не установлен: после установки его по-прежнему нет");
  logf("WebView2 Runtime {} установлен", narrow(*version));
  return {};
}

}  // namespace varnok::shell

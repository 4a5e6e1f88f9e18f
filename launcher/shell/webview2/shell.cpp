// The WebView2 window. Everything that is not WebView2 or Win32 (bridge script, page messages, call
// dispatch, page lookup, the window shell's own logic) is shared with the GTK shell; what is here only fills in
// the window shell's hooks and wires the rest to the web view.
#include <dwmapi.h>
#include <shlwapi.h>
#include <shobjidl.h>
#include <windows.h>

#include <fmt/core.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/text_path.h"
#include "bridge.h"
#include "browser_settings.h"
#include "com_objects.h"
#include "log/log.h"
#include "page_tree.h"
#include "platform/windows/win_text.h"
#include "platform/windows/windows_platform.h"
#include "runtime.h"
#include "shell.h"
#include "taskbar.h"
#include "window_shell.h"

namespace varnok::shell {
namespace {

using platform::windows_impl::hresultText;
using platform::windows_impl::widen;

// The page's scheme: secure, with a host, so varnok://app/ is an origin of its own whose local storage lasts.
class SchemeRegistration final
    : public ComObject<Implements<ICoreWebView2CustomSchemeRegistration, IID_ICoreWebView2CustomSchemeRegistration>> {
 public:
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    *name = coCopy(widen(kPageScheme));
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
    *secure = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *count = 0;
    *origins = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* has) override {
    *has = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }
};

// The environment's options: the defaults, the runtime version the window needs, and the page's scheme.
class EnvironmentOptions final
    : public ComObject<Implements<ICoreWebView2EnvironmentOptions, IID_ICoreWebView2EnvironmentOptions>,
                       Implements<ICoreWebView2EnvironmentOptions4, IID_ICoreWebView2EnvironmentOptions4>> {
 public:
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return copyOut(L"", value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copyOut(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copyOut(std::wstring(kMinimumRuntimeVersion), value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** schemes) override {
    auto** list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (!list) return E_OUTOFMEMORY;
    list[0] = new SchemeRegistration();  // the caller owns this reference
    *count = 1;
    *schemes = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  static HRESULT copyOut(const std::wstring& text, LPWSTR* value) {
    *value = coCopy(text);
    return *value ? S_OK : E_OUTOFMEMORY;
  }
};

constexpr UINT kRunOnWindowThread = WM_APP + 1;
// The name under which the first launcher of a session holds its claim.
constexpr std::wstring_view kInstanceName = L"VarnokLauncher";
// How often, and how far apart, environment creation is tried again while Explorer is not ready yet.
constexpr int kEnvironmentAttempts = 10;
constexpr UINT kEnvironmentRetryMilliseconds = 1000;
constexpr UINT_PTR kEnvironmentRetryTimer = 1;

#ifdef VARNOK_TEST_HOOKS
constexpr bool kTestBuild = true;
// Test builds: a WM_COPYDATA with this tag carries a DPI and a suggested rectangle that the window handles as
// WM_DPICHANGED (the system does not carry WM_DPICHANGED's rectangle between processes).
constexpr ULONG_PTR kTestDpiChange = 0x56445043;  // "VDPC"
struct TestDpiChange {
  UINT dpi;
  RECT suggested;
};
#else
constexpr bool kTestBuild = false;
#endif

// The window's DPI: its monitor's where the system tells (Windows 10 1607 and later, per-monitor aware), else
// the system's. Looked up, not imported, so the launcher still starts where the function is missing.
UINT dpiOf(HWND window) {
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpiForWindow)
    if (UINT dpi = getDpiForWindow(window)) return dpi;
  HDC screen = GetDC(nullptr);
  int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : USER_DEFAULT_SCREEN_DPI;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// What environment creation failed with, for the player: what happened and what to do.
std::string environmentFailure(HRESULT hr, const std::filesystem::path& dataFolder) {
  if (hr == E_ACCESSDENIED || hr == E_FAIL)
    return fmt::format(
        "WebView2 не получил доступа к папке данных {} ({}). Так бывает, когда при запуске лаунчера введён пароль "
        "другой учётной записи, администратора: войдите в Windows под учётной записью администратора и запустите "
        "лаунчер из неё",
        toText(dataFolder), hresultText(hr));
  return fmt::format("не удалось создать окружение WebView2 ({})", hresultText(hr));
}

// The WebView2 side of the window shell: its hooks post work to the window's thread and touch the window and the
// web view there. Once the window is gone, work that still arrives is dropped.
class WebView2Shell final : public WindowShell {
 public:
  WebView2Shell(App& app, const WindowSettings& settings, std::optional<WebView2Loader> loader,
                std::vector<std::string> clearedVariables)
      : WindowShell(app), settings_(settings), loader_(loader), clearedVariables_(std::move(clearedVariables)) {}

  Status open();
  Status runLoop();

 private:
  struct Job {
    std::function<void()> work, dropped;
  };

  void postToWindow(std::function<void()> work, std::function<void()> dropped) override {
    auto* job = new Job{std::move(work), std::move(dropped)};
    if (closed_ || !PostMessageW(window_, kRunOnWindowThread, 0, reinterpret_cast<LPARAM>(job))) {
      if (job->dropped) job->dropped();
      delete job;
    }
  }
  void evaluate(const std::string& script) override {
    if (view_) view_->ExecuteScript(widen(script).c_str(), nullptr);
  }
  Result<std::string> runFolderDialog(const std::string& title) override {
    return platform::windows_impl::pickFolder(window_, title);
  }
  void applyBackground(Rgba color) override;
  void closeWindow() override { DestroyWindow(window_); }
  void followMouse() override {
    POINT cursor;
    GetCursorPos(&cursor);
    ReleaseCapture();
    PostMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
  }

  void showTaskbarProgress(TaskbarState state, std::int64_t done, std::int64_t total) override {
    taskbar_.show(state, done, total);
  }
  void flash() override { flashTaskbarButton(window_); }
  void notify(const std::string& text) override { notice_.show(window_, settings_.title, text); }
  bool inFront() override { return GetForegroundWindow() == window_; }

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void createEnvironment();
  void environmentCreated(HRESULT hr, ICoreWebView2Environment* environment);
  void onWebView(ICoreWebView2Environment* environment, ICoreWebView2Controller* controller);
  void navigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
  void navigationCompleted(ICoreWebView2NavigationCompletedEventArgs* args);
  void processFailed(ICoreWebView2ProcessFailedEventArgs* args);
  void contextMenuRequested(ICoreWebView2ContextMenuRequestedEventArgs* args);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void focusPage() {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  WindowSettings settings_;
  std::optional<WebView2Loader> loader_;  // none: test builds' window without a web view
  std::vector<std::string> clearedVariables_;
  HWND window_ = nullptr;
  HBRUSH background_ = nullptr;
  std::atomic<bool> closed_ = false;
  std::filesystem::path dataFolder_;
  int environmentAttempts_ = 0;
  ICoreWebView2Environment* environment_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;
  std::set<UINT64> pageNavigations_;  // the navigations to the page's own addresses under way
  TaskbarButton taskbar_;
  TrayNotice notice_;
};

// Sent to a window once its taskbar button exists (again after Explorer restarts).
const UINT kTaskbarButtonCreated = RegisterWindowMessageW(L"TaskbarButtonCreated");

LRESULT CALLBACK WebView2Shell::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE)
    SetWindowLongPtrW(window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
  auto* shell = reinterpret_cast<WebView2Shell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!shell) return DefWindowProcW(window, message, wParam, lParam);
  if (message == kTaskbarButtonCreated && kTaskbarButtonCreated != 0) {
    if (ITaskbarList3* list = createTaskbarList()) {
      shell->taskbar_.attach(window, list);
      list->Release();
    }
    return 0;
  }
  switch (message) {
    case kRunOnWindowThread: {
      auto* job = reinterpret_cast<Job*>(lParam);
      if (shell->closed_) {
        if (job->dropped) job->dropped();
      } else {
        job->work();
      }
      delete job;
      return 0;
    }
    case WM_SIZE:
      if (shell->controller_) {
        RECT bounds;
        GetClientRect(window, &bounds);
        shell->controller_->put_Bounds(bounds);
      }
      return 0;
    // Moved to a monitor of another scale: the system suggests the rectangle that keeps the page's size in
    // its own pixels, and the web view follows the new scale by itself.
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    // Keys go to the page whenever the window is active: at start and after Alt+Tab, typing reaches the
    // sign-in fields without a click first.
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE) shell->focusPage();
      break;
    case WM_TIMER:
      if (wParam == kEnvironmentRetryTimer) {
        KillTimer(window, kEnvironmentRetryTimer);
        shell->createEnvironment();
        return 0;
      }
      break;
#ifdef VARNOK_TEST_HOOKS
    case WM_COPYDATA: {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (data->dwData != kTestDpiChange || data->cbData != sizeof(TestDpiChange)) break;
      const auto* change = static_cast<const TestDpiChange*>(data->lpData);
      RECT suggested = change->suggested;
      SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(change->dpi, change->dpi), reinterpret_cast<LPARAM>(&suggested));
      return TRUE;
    }
#endif
    case WM_DESTROY:
      shell->notice_.remove();
      shell->closed_ = true;
      if (shell->controller_) shell->controller_->Close();
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      // Work posted before the window went still gets its answer (a waiting folder picker above all).
      MSG pending;
      while (PeekMessageW(&pending, window, kRunOnWindowThread, kRunOnWindowThread, PM_REMOVE)) {
        auto* job = reinterpret_cast<Job*>(pending.lParam);
        if (job->dropped) job->dropped();
        delete job;
      }
      break;
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void WebView2Shell::applyBackground(Rgba color) {
  HBRUSH previous = background_;
  background_ = CreateSolidBrush(RGB(color.red, color.green, color.blue));
  SetClassLongPtrW(window_, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(background_));
  if (previous) DeleteObject(previous);
  InvalidateRect(window_, nullptr, TRUE);
  Ref<ICoreWebView2Controller2> controller;
  if (controller_ && SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                                           reinterpret_cast<void**>(controller.put())))) {
    // WebView2 takes only opaque or fully transparent backgrounds; anything in between shows the window's.
    COREWEBVIEW2_COLOR rgba{static_cast<BYTE>(color.alpha == 255 ? 255 : 0), static_cast<BYTE>(color.red),
                            static_cast<BYTE>(color.green), static_cast<BYTE>(color.blue)};
    controller->put_DefaultBackgroundColor(rgba);
  }
}

// The page stays the page: addresses of its own origin load, http, https and mailto go to the system's
// handler (the desktop layer refuses everything else).
void WebView2Shell::navigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
  CoString uri;
  if (FAILED(args->get_Uri(&uri.text))) return;
  std::string address = uri.utf8();
  if (pagePath(address)) {
    UINT64 id = 0;
    if (SUCCEEDED(args->get_NavigationId(&id))) pageNavigations_.insert(id);
    return;
  }
  args->put_Cancel(TRUE);
  openOutside(address);
}

// A page of its own that does not load leaves a blank window: the shell stops with the reason instead.
void WebView2Shell::navigationCompleted(ICoreWebView2NavigationCompletedEventArgs* args) {
  UINT64 id = 0;
  if (FAILED(args->get_NavigationId(&id)) || !pageNavigations_.erase(id)) return;
  BOOL succeeded = FALSE;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  args->get_IsSuccess(&succeeded);
  args->get_WebErrorStatus(&status);
  // A navigation that another one replaced was not a failure of the page.
  if (succeeded || status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) return;
  logf("⚠️ Страница лаунчера не загрузилась (WebErrorStatus {})",
       static_cast<int>(status));
  stopWithError(Error(fmt::format("страница лаунчера не загрузилась (WebErrorStatus {})", static_cast<int>(status))));
}

// Only a process that has exited ends the launcher: the browser's own, or the page's renderer (reloading the
// page would run its start-up again while its operations still run). A renderer that is briefly unresponsive
// recovers, and the other helper processes the runtime restarts by itself: both are only logged.
void WebView2Shell::processFailed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      logf("⚠️ Процесс браузера WebView2 завершился");
      stopWithError(Error("процесс браузера WebView2 аварийно завершился"));
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      logf("⚠️ Процесс веб-страницы завершился");
      stopWithError(Error("процесс веб-страницы аварийно завершился"));
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      logf("⚠️ Веб-страница не отвечает");
      break;
    default:
      logf("⚠️ Вспомогательный процесс WebView2 завершился (вид {})",
           static_cast<int>(kind));
      break;
  }
}

// The default menu offers reload, back, save and print; only the editing entries of an input field stay.
void WebView2Shell::contextMenuRequested(ICoreWebView2ContextMenuRequestedEventArgs* args) {
  Ref<ICoreWebView2ContextMenuTarget> target;
  BOOL editable = FALSE;
  if (SUCCEEDED(args->get_ContextMenuTarget(target.put()))) target->get_IsEditable(&editable);
  Ref<ICoreWebView2ContextMenuItemCollection> items;
  if (FAILED(args->get_MenuItems(items.put()))) {
    args->put_Handled(TRUE);
    return;
  }
  UINT32 count = 0;
  items->get_Count(&count);
  for (UINT32 i = count; i-- > 0;) {
    Ref<ICoreWebView2ContextMenuItem> item;
    CoString name;
    if (FAILED(items->GetValueAtIndex(i, item.put())) || FAILED(item->get_Name(&name.text)) ||
        !contextMenuKeeps(name.text ? name.text : L"", editable, kTestBuild))
      items->RemoveValueAtIndex(i);
  }
  items->get_Count(&count);
  if (count == 0) args->put_Handled(TRUE);  // nothing left: no menu at all
}

void WebView2Shell::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Ref<ICoreWebView2WebResourceRequest> request;
  CoString uri;
  if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(&uri.text))) return;
  PageResponse answer = lookupPage(settings_.page, uri.utf8());
  Ref<IStream> body(
      SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
  std::wstring headers = L"Content-Type: " + widen(answer.mimeType);
  Ref<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(
          body.p, answer.status, answer.status == 200 ? L"OK" : L"Not Found", headers.c_str(), response.put())))
    args->put_Response(response.p);
}

void WebView2Shell::onWebView(ICoreWebView2Environment* environment, ICoreWebView2Controller* controller) {
  environment_ = environment;
  environment_->AddRef();
  controller_ = controller;
  controller_->AddRef();
  controller_->get_CoreWebView2(&view_);
  RECT bounds;
  GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
  applyBackground(settings_.background);
  Ref<ICoreWebView2Settings> browserSettings;
  if (SUCCEEDED(view_->get_Settings(browserSettings.put()))) applyBrowserSettings(browserSettings.p, kTestBuild);

  view_->AddScriptToExecuteOnDocumentCreated(widen(bridgeScript("window.chrome.webview.postMessage")).c_str(), nullptr);
  subscribe<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler>(
      view_, &ICoreWebView2::add_WebMessageReceived, [this](ICoreWebView2WebMessageReceivedEventArgs* args) {
        CoString text;
        if (SUCCEEDED(args->TryGetWebMessageAsString(&text.text))) handleMessage(app_, *this, text.utf8(), false);
      });
  view_->AddWebResourceRequestedFilter((widen(kPageAddress) + L"*").c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  subscribe<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler>(
      view_, &ICoreWebView2::add_WebResourceRequested,
      [this](ICoreWebView2WebResourceRequestedEventArgs* args) { serve(args); });
  subscribe<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler>(
      view_, &ICoreWebView2::add_NavigationStarting,
      [this](ICoreWebView2NavigationStartingEventArgs* args) { navigationStarting(args); });
  subscribe<ICoreWebView2NavigationCompletedEventHandler, IID_ICoreWebView2NavigationCompletedEventHandler>(
      view_, &ICoreWebView2::add_NavigationCompleted,
      [this](ICoreWebView2NavigationCompletedEventArgs* args) { navigationCompleted(args); });
  // Links that ask for a new window (target="_blank") go the same way as navigations.
  subscribe<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler>(
      view_, &ICoreWebView2::add_NewWindowRequested, [this](ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);
        CoString uri;
        if (SUCCEEDED(args->get_Uri(&uri.text))) openOutside(uri.utf8());
      });
  subscribe<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>(
      view_, &ICoreWebView2::add_ProcessFailed,
      [this](ICoreWebView2ProcessFailedEventArgs* args) { processFailed(args); });
  Ref<ICoreWebView2_11> view11;
  if (SUCCEEDED(view_->QueryInterface(IID_ICoreWebView2_11, reinterpret_cast<void**>(view11.put()))))
    subscribe<ICoreWebView2ContextMenuRequestedEventHandler, IID_ICoreWebView2ContextMenuRequestedEventHandler>(
        view11.p, &ICoreWebView2_11::add_ContextMenuRequested,
        [this](ICoreWebView2ContextMenuRequestedEventArgs* args) { contextMenuRequested(args); });
  view_->Navigate(widen(kPageAddress).c_str());
  if (GetForegroundWindow() == window_) focusPage();
}

void WebView2Shell::environmentCreated(HRESULT hr, ICoreWebView2Environment* environment) {
  // Right after sign-in Explorer may not be ready yet; the runtime then answers "element not found".
  if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) && environmentAttempts_ < kEnvironmentAttempts) {
    logf("⚠️ Окружение WebView2 пока не создаётся ({}), новая попытка",
         hresultText(hr));
    SetTimer(window_, kEnvironmentRetryTimer, kEnvironmentRetryMilliseconds, nullptr);
    return;
  }
  if (FAILED(hr) || !environment) {
    stopWithError(Error(environmentFailure(hr, dataFolder_)));
    return;
  }
  environment->AddRef();
  Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> ready(
      new Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                  IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
          [this, environment](HRESULT hr, ICoreWebView2Controller* controller) {
            Ref<ICoreWebView2Environment> held(environment);
            if (FAILED(hr) || !controller) {
              stopWithError(Error(fmt::format("не удалось создать веб-представление WebView2 ({})", hresultText(hr))));
              return S_OK;
            }
            if (!closed_) onWebView(environment, controller);
            return S_OK;
          }));
  if (HRESULT started = environment->CreateCoreWebView2Controller(window_, ready.p); FAILED(started)) {
    environment->Release();
    stopWithError(Error(fmt::format("не удалось создать веб-представление WebView2 ({})", hresultText(started))));
  }
}

void WebView2Shell::createEnvironment() {
  ++environmentAttempts_;
  Ref<EnvironmentOptions> options(new EnvironmentOptions());
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> created(
      new Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                  IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
          [this](HRESULT hr, ICoreWebView2Environment* environment) {
            if (!closed_) environmentCreated(hr, environment);
            return S_OK;
          }));
  if (HRESULT hr = loader_->createEnvironment(nullptr, dataFolder_.c_str(), options.p, created.p); FAILED(hr))
    environmentCreated(hr, nullptr);
}

Status WebView2Shell::open() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = icon;
  windowClass.hIconSm = icon;
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  windowClass.lpszClassName = L"VarnokLauncherWindow";
  if (!RegisterClassExW(&windowClass)) return fail(fmt::format("не удалось создать окно (код {})", GetLastError()));

  // Frameless windows keep the system menu and minimise box, so the taskbar can still minimise and close them.
  DWORD style = settings_.frameless ? WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX
                                    : WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  if (settings_.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  window_ = CreateWindowExW(0, windowClass.lpszClassName, widen(settings_.title).c_str(), style, CW_USEDEFAULT,
                            CW_USEDEFAULT, settings_.width, settings_.height, nullptr, nullptr, instance, this);
  if (!window_) return fail(fmt::format("не удалось создать окно (код {})", GetLastError()));
  // The page is drawn for its size in its own pixels: on a display scaled to 150 % the window is half as large
  // again in the screen's, or the web view would hand the page two thirds of it and cut it.
  UINT dpi = dpiOf(window_);
  RECT frame{0, 0, MulDiv(settings_.width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
             MulDiv(settings_.height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  int width = frame.right - frame.left, height = frame.bottom - frame.top;
  MONITORINFO monitor{sizeof(monitor), {}, {}, 0};
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor)) work = monitor.rcWork;
  SetWindowPos(window_, nullptr, work.left + (work.right - work.left - width) / 2,
               work.top + (work.bottom - work.top - height) / 2, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  if (settings_.translucent) {
    // The whole client area becomes part of the composited frame. The icon stays the window's (taskbar,
    // Alt+Tab); a system without composition keeps an opaque window, which loses nothing but the effect.
    MARGINS sheet{-1, -1, -1, -1};
    if (HRESULT hr = DwmExtendFrameIntoClientArea(window_, &sheet); FAILED(hr))
      logf("⚠️ Прозрачность окна недоступна ({})", hresultText(hr));
  }
  applyBackground(settings_.background);
  ShowWindow(window_, SW_SHOW);
  UpdateWindow(window_);
  SetForegroundWindow(window_);
  if (loader_) {
    // The web view keeps its data (local storage above all) in a fixed folder of this machine, so the page finds
    // its sign-in token again after a restart or an update.
    dataFolder_ = platform::windows_impl::localAppData() / L"VarnokWebView";
    createEnvironment();
  }
  return {};
}

Status WebView2Shell::runLoop() {
  std::thread([this] {
    app_.startup(this);
    for (const auto& name : clearedVariables_)
      logf(
          "⚠️ Переменная окружения {} была задана; она удалена, WebView2 её не "
          "получит",
          name);
  }).detach();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return outcome();
}

// Test builds: VARNOK_TEST_NO_WEB_VIEW=1 opens the window without a web view, for what Wine (which has no
// WebView2 runtime) can show of the window itself: its size at a display scale, a second start.
bool withoutWebView() {
#ifdef VARNOK_TEST_HOOKS
  const wchar_t* value = _wgetenv(L"VARNOK_TEST_NO_WEB_VIEW");
  return value && std::wstring_view(value) == L"1";
#else
  return false;
#endif
}

}  // namespace

Status run(App& app, const WindowSettings& settings) {
  // Operations still running when the window closes may yet report back; the shell they talk to stays alive
  // for the rest of the process.
  static WebView2Shell* shell = nullptr;
  if (shell) return fail("окно программы уже открыто");
  if (!platform::windows_impl::claimSingleInstance(kInstanceName)) {
    // Not a failure of this start: the player gets the launcher that already runs.
    if (auto forward = platform::windows_impl::bringFirstInstanceForward(kInstanceName, 10000); !forward)
      logf("⚠️ Лаунчер уже запущен, но {}", forward.error().text());
    else
      logf("Лаунчер уже запущен: его окно выведено на передний план");
    return {};
  }
  // Before the loader looks at anything: it reads these variables too.
  auto cleared = platform::windows_impl::clearWebView2Variables();
  if (HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr))
    return fail(fmt::format("не удалось подготовить COM ({})", hresultText(hr)));
  std::optional<WebView2Loader> loader;
  if (!withoutWebView()) {
    auto loaded = loadWebView2Loader(app);
    if (!loaded) return fail(loaded.error());
    if (auto runtime = ensureWebView2Runtime(app, *loaded); !runtime) return runtime;
    loader = *loaded;
  }
  shell = new WebView2Shell(app, settings, loader, std::move(cleared));
  if (auto opened = shell->open(); !opened) return opened;
  return shell->runLoop();
}

}  // namespace varnok::shell

// The WebView2 window. Everything that is not WebView2 or Win32 (bridge script, page messages, call
// dispatch, page lookup) is shared with the GTK shell; what is here only wires those to the web view.
#include <dwmapi.h>
#include <shlwapi.h>
#include <shobjidl.h>
#include <windows.h>

#include <fmt/core.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "base/text_path.h"
#include "bridge.h"
#include "log/log.h"
#include "page_tree.h"
#include "runtime.h"
#include "shell.h"

namespace varnok::shell {
namespace {

std::wstring wide(std::string_view text) { return toPath(text).wstring(); }
std::string utf8(const wchar_t* text) { return text ? toText(std::filesystem::path(text)) : std::string(); }

// A string the web view allocated, freed with it.
struct CoString {
  LPWSTR text = nullptr;
  ~CoString() { CoTaskMemFree(text); }
  std::string utf8() const { return shell::utf8(text); }
};

wchar_t* coCopy(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy) std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
  return copy;
}

// Reference counting for the COM objects the web view holds of ours.
template <class Interface, const IID& kIid>
class ComObject : public Interface {
 public:
  virtual ~ComObject() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != kIid) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
};

// A completion or event handler of the web view that runs a function.
template <class Interface, const IID& kIid, class... Args>
class Handler final : public ComObject<Interface, kIid> {
 public:
  explicit Handler(std::function<HRESULT(Args...)> run) : run_(std::move(run)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return run_(args...); }

 private:
  std::function<HRESULT(Args...)> run_;
};

// Holds one reference and gives it up at the end of its scope.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* owned) : p(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** put() { return &p; }
};

// The event arguments an event handler interface's Invoke takes after the web view.
template <class Invoke>
struct EventArgsOf;
template <class Interface, class Args>
struct EventArgsOf<HRESULT (STDMETHODCALLTYPE Interface::*)(ICoreWebView2*, Args*)> {
  using type = Args;
};

// Calls `handle` with the arguments of each of the web view's `add` events, for as long as the web view lives.
// The web view takes its own reference to the handler; ours ends here.
template <class Interface, const IID& kIid, class Handle>
void subscribe(ICoreWebView2* view,
               HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(Interface*, EventRegistrationToken*), Handle handle) {
  using EventArgs = typename EventArgsOf<decltype(&Interface::Invoke)>::type;
  Ref<Interface> handler(new Handler<Interface, kIid, ICoreWebView2*, EventArgs*>(
      [handle = std::move(handle)](ICoreWebView2*, EventArgs* args) {
        handle(args);
        return S_OK;
      }));
  EventRegistrationToken token;
  (view->*add)(handler.p, &token);
}

// The page's scheme: secure, with a host, so varnok://app/ is an origin of its own whose local storage lasts.
class SchemeRegistration final
    : public ComObject<ICoreWebView2CustomSchemeRegistration, IID_ICoreWebView2CustomSchemeRegistration> {
 public:
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    *name = coCopy(wide(kPageScheme));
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
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions, public ICoreWebView2EnvironmentOptions4 {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_ICoreWebView2EnvironmentOptions)
      *object = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    else if (iid == IID_ICoreWebView2EnvironmentOptions4)
      *object = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return copyOut(L"", value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copyOut(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copyOut(kMinimumRuntimeVersion, value);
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
  std::atomic<ULONG> references_{1};
};

constexpr UINT kRunOnWindowThread = WM_APP + 1;

// The WebView2 side of the shell context. Anything may call it from any thread; whatever touches the window
// or the web view is posted to the window's thread. Once the window is gone, work that still arrives is
// dropped.
class WebView2Shell final : public ShellContext, public PageScripts {
 public:
  WebView2Shell(App& app, const WindowSettings& settings, WebView2Loader loader)
      : app_(app), settings_(settings), loader_(loader) {}

  Status open();
  Status runLoop();

  void emit(const std::string& event, const std::string& payloadJson) override {
    runInPage(emitScript(event, payloadJson));
  }
  void runInPage(std::string script) override {
    onWindowThread([this, script = wide(script)] {
      if (view_) view_->ExecuteScript(script.c_str(), nullptr);
    });
  }
  Result<std::string> pickFolder(const std::string& title) override {
    std::promise<Result<std::string>> answer;
    auto future = answer.get_future();
    onWindowThread([this, &answer, &title] { answer.set_value(runFolderDialog(title)); },
                   [&answer] { answer.set_value(fail("окно программы закрыто")); });
    return future.get();
  }
  void setBackground(int red, int green, int blue, int alpha) override {
    onWindowThread([this, color = Rgba{red, green, blue, alpha}] { applyBackground(color); });
  }
  void quit() override {
    onWindowThread([this] { DestroyWindow(window_); });
  }

 private:
  struct Job {
    std::function<void()> work, dropped;
  };

  // Runs `work` on the window's thread, in the order of the calls; `dropped` instead when the window is gone.
  void onWindowThread(std::function<void()> work, std::function<void()> dropped = {}) {
    auto* job = new Job{std::move(work), std::move(dropped)};
    if (closed_ || !PostMessageW(window_, kRunOnWindowThread, 0, reinterpret_cast<LPARAM>(job))) {
      if (job->dropped) job->dropped();
      delete job;
    }
  }

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void createWebView();
  void onWebView(ICoreWebView2Environment* environment, ICoreWebView2Controller* controller);
  void navigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
  // Hands an address that is not the page's to the system's handler.
  void openOutside(const std::string& address);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void applyBackground(Rgba color);
  Result<std::string> runFolderDialog(const std::string& title);
  void stopWithError(Error error) {
    if (!failure_) failure_ = std::move(error);
    DestroyWindow(window_);
  }

  App& app_;
  WindowSettings settings_;
  WebView2Loader loader_;
  HWND window_ = nullptr;
  HBRUSH background_ = nullptr;
  std::atomic<bool> closed_ = false;
  ICoreWebView2Environment* environment_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;
  std::optional<Error> failure_;
};

LRESULT CALLBACK WebView2Shell::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE)
    SetWindowLongPtrW(window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
  auto* shell = reinterpret_cast<WebView2Shell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!shell) return DefWindowProcW(window, message, wParam, lParam);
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
    case WM_DESTROY:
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

Result<std::string> WebView2Shell::runFolderDialog(const std::string& title) {
  Ref<IFileOpenDialog> dialog;
  if (HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                    reinterpret_cast<void**>(dialog.put()));
      FAILED(hr))
    return fail(fmt::format("не удалось открыть окно выбора папки (0x{:08X})", static_cast<unsigned>(hr)));
  DWORD options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
  dialog->SetTitle(wide(title).c_str());
  HRESULT shown = dialog->Show(window_);
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(shown))
    return fail(fmt::format("не удалось открыть окно выбора папки (0x{:08X})", static_cast<unsigned>(shown)));
  Ref<IShellItem> item;
  CoString path;
  if (FAILED(dialog->GetResult(item.put())) || FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path.text)))
    return fail("выбранная папка не находится в файловой системе");
  return path.utf8();
}

// The page stays the page: addresses of its own origin load, http, https and mailto go to the system's
// handler (the desktop layer refuses everything else).
void WebView2Shell::navigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
  CoString uri;
  if (FAILED(args->get_Uri(&uri.text))) return;
  std::string address = uri.utf8();
  if (pagePath(address)) return;
  args->put_Cancel(TRUE);
  openOutside(address);
}

void WebView2Shell::openOutside(const std::string& address) {
  if (auto opened = app_.platform().desktop.openUrl(address); !opened)
    logf("⚠️ Переход на {} отклонён: {}", address, opened.error().text());
}

void WebView2Shell::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Ref<ICoreWebView2WebResourceRequest> request;
  CoString uri;
  if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(&uri.text))) return;
  PageResponse answer = lookupPage(settings_.page, uri.utf8());
  Ref<IStream> body(
      SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
  std::wstring headers = L"Content-Type: " + wide(answer.mimeType);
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

  view_->AddScriptToExecuteOnDocumentCreated(wide(bridgeScript("window.chrome.webview.postMessage")).c_str(), nullptr);
  subscribe<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler>(
      view_, &ICoreWebView2::add_WebMessageReceived, [this](ICoreWebView2WebMessageReceivedEventArgs* args) {
        CoString text;
        if (SUCCEEDED(args->TryGetWebMessageAsString(&text.text))) handleMessage(app_, *this, text.utf8(), false);
      });
  view_->AddWebResourceRequestedFilter((wide(kPageAddress) + L"*").c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  subscribe<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler>(
      view_, &ICoreWebView2::add_WebResourceRequested,
      [this](ICoreWebView2WebResourceRequestedEventArgs* args) { serve(args); });
  subscribe<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler>(
      view_, &ICoreWebView2::add_NavigationStarting,
      [this](ICoreWebView2NavigationStartingEventArgs* args) { navigationStarting(args); });
  // Links that ask for a new window (target="_blank") go the same way as navigations.
  subscribe<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler>(
      view_, &ICoreWebView2::add_NewWindowRequested, [this](ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);
        CoString uri;
        if (SUCCEEDED(args->get_Uri(&uri.text))) openOutside(uri.utf8());
      });
  subscribe<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>(
      view_, &ICoreWebView2::add_ProcessFailed, [this](ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
        if (SUCCEEDED(args->get_ProcessFailedKind(&kind)) &&
            (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ||
             kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
             kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE))
          onWindowThread([this] { stopWithError(Error("процесс веб-страницы аварийно завершился")); });
      });
  view_->Navigate(wide(kPageAddress).c_str());
}

void WebView2Shell::createWebView() {
  // The web view keeps its data (local storage above all) in a fixed folder beside the launcher's own, so the
  // page finds its sign-in token again after a restart or an update.
  auto dataFolder = app_.platform().folders.appData() / L"VarnokWebView";
  Ref<EnvironmentOptions> options(new EnvironmentOptions());
  auto failed = [this](const char* what, HRESULT hr) {
    stopWithError(Error(fmt::format("не удалось создать {} WebView2 (0x{:08X})", what, static_cast<unsigned>(hr))));
    return S_OK;
  };
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> created(
      new Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                  IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
          [this, failed](HRESULT hr, ICoreWebView2Environment* environment) {
            if (FAILED(hr) || !environment) return failed("окружение", hr);
            environment->AddRef();
            Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> ready(
                new Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                            ICoreWebView2Controller*>(
                    [this, environment, failed](HRESULT hr, ICoreWebView2Controller* controller) {
                      Ref<ICoreWebView2Environment> held(environment);
                      if (FAILED(hr) || !controller) return failed("веб-представление", hr);
                      if (!closed_) onWebView(environment, controller);
                      return S_OK;
                    }));
            if (HRESULT started = environment->CreateCoreWebView2Controller(window_, ready.p); FAILED(started)) {
              environment->Release();
              return failed("веб-представление", started);
            }
            return S_OK;
          }));
  if (HRESULT hr = loader_.createEnvironment(nullptr, dataFolder.c_str(), options.p, created.p); FAILED(hr))
    failed("окружение", hr);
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
  RECT frame{0, 0, settings_.width, settings_.height};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  int width = frame.right - frame.left, height = frame.bottom - frame.top;
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  int left = work.left + (work.right - work.left - width) / 2, top = work.top + (work.bottom - work.top - height) / 2;
  window_ = CreateWindowExW(0, windowClass.lpszClassName, wide(settings_.title).c_str(), style, left, top, width,
                            height, nullptr, nullptr, instance, this);
  if (!window_) return fail(fmt::format("не удалось создать окно (код {})", GetLastError()));
  if (settings_.translucent) {
    // The whole client area becomes part of the composited frame. The icon stays the window's (taskbar,
    // Alt+Tab); a system without composition keeps an opaque window, which loses nothing but the effect.
    MARGINS sheet{-1, -1, -1, -1};
    if (HRESULT hr = DwmExtendFrameIntoClientArea(window_, &sheet); FAILED(hr))
      logf("⚠️ Прозрачность окна недоступна (0x{:08X})", static_cast<unsigned>(hr));
  }
  applyBackground(settings_.background);
  ShowWindow(window_, SW_SHOW);
  UpdateWindow(window_);
  createWebView();
  return {};
}

Status WebView2Shell::runLoop() {
  std::thread([this] { app_.startup(this); }).detach();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (failure_) return fail(*failure_);
  return {};
}

}  // namespace

Status run(App& app, const WindowSettings& settings) {
  // Operations still running when the window closes may yet report back; the shell they talk to stays alive
  // for the rest of the process.
  static WebView2Shell* shell = nullptr;
  if (shell) return fail("окно программы уже открыто");
  if (HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr))
    return fail(fmt::format("не удалось подготовить COM (0x{:08X})", static_cast<unsigned>(hr)));
  auto loader = loadWebView2Loader(app);
  if (!loader) return fail(loader.error());
  if (auto runtime = ensureWebView2Runtime(app, *loader); !runtime) return runtime;
  shell = new WebView2Shell(app, settings, *loader);
  if (auto opened = shell->open(); !opened) return opened;
  return shell->runLoop();
}

}  // namespace varnok::shell

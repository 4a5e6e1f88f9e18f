#include <fmt/core.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "bridge.h"
#include "log/log.h"
#include "single_instance.h"
#include "webkit_page.h"
#include "window_shell.h"

namespace varnok::shell {
namespace {

// The GTK side of the window shell: its hooks hand work to the main loop and touch GTK and the web view there.
// Once the window is gone, work that still arrives is dropped.
class GtkShell final : public WindowShell {
 public:
  GtkShell(App& app, const WindowSettings& settings) : WindowShell(app), settings_(settings) {}

  Status open();
  Status runLoop();

  // Called by a later start of the launcher: this window comes to the front.
  void present() {
    onWindowThread([this] { gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME); });
  }

 private:
  void postToWindow(std::function<void()> work, std::function<void()> dropped) override {
    struct Job {
      GtkShell* shell;
      std::function<void()> work, dropped;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          if (!job->shell->closed_)
            job->work();
          else if (job->dropped)
            job->dropped();
          return G_SOURCE_REMOVE;
        },
        new Job{this, std::move(work), std::move(dropped)}, [](gpointer data) { delete static_cast<Job*>(data); });
  }

  void evaluate(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void applyBackground(Rgba color) override {
    GdkRGBA rgba{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    std::string css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", color.red, color.green,
                                  color.blue, color.alpha / 255.0);
    gtk_css_provider_load_from_data(windowStyle_, css.c_str(), -1, nullptr);
  }

  Result<std::string> runFolderDialog(const std::string& title) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_),
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    std::string folder;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        folder = name;
        g_free(name);
      }
    }
    g_object_unref(dialog);
    return folder;
  }

  void closeWindow() override { gtk_widget_destroy(window_); }

  void followMouse() override {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
    GdkModifierType buttons{};
    gint x = 0, y = 0;
    gdk_device_get_state(pointer, gtk_widget_get_window(window_), nullptr, &buttons);
    if (!(buttons & GDK_BUTTON1_MASK)) return;  // already let go: nothing to follow
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  }

  // GTK has no progress on a taskbar button: the desktop's panels show none for a plain window.
  void showTaskbarProgress(TaskbarState, std::int64_t, std::int64_t) override {}

  // The urgency hint: the panel marks the window's button until the player brings the window forward.
  void flash() override { gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE); }

  bool inFront() override { return gtk_window_is_active(GTK_WINDOW(window_)); }

  // Through the desktop's notifications (GNotification, which needs an application registered on the session
  // bus: one is registered for it on first use). Without a session bus the notice only goes to the log.
  void notify(const std::string& text) override {
    if (!notifier_) {
      notifier_ = g_application_new("ru.varnok.Launcher", G_APPLICATION_NON_UNIQUE);
      GError* error = nullptr;
      if (!g_application_register(notifier_, nullptr, &error)) {
        logf("⚠️ Уведомление не показано ({}): {}", text, error ? error->message : "нет шины сеанса");
        g_clear_error(&error);
        g_clear_object(&notifier_);
        return;
      }
    }
    GNotification* notification = g_notification_new(text.c_str());
    g_application_send_notification(notifier_, "download-ready", notification);
    g_object_unref(notification);
  }

  gboolean decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  static gboolean trimContextMenu(WebKitContextMenu* menu, WebKitHitTestResult* hit);

  WindowSettings settings_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkCssProvider* windowStyle_ = nullptr;
  GApplication* notifier_ = nullptr;  // main thread only
  bool closed_ = false;  // main thread only
  bool testHooks_ = false;
};

// The page stays the page: navigating to another address of the page's own origin is allowed, http, https
// and mailto addresses go to the system's handler, and everything else is refused.
gboolean GtkShell::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool ownPage = pagePath(uri).has_value();
  // A reload runs the page's start-up again while its operations still run (two downloads into one folder).
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD) {
    logf("⚠️ Перезагрузка страницы отклонена");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (ownPage && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (!ownPage) openOutside(uri);
  return TRUE;
}

// The default menu offers reload, back and forward; only the editing entries of an input field stay (cut, copy,
// paste, delete, select all; WebKitGTK has no undo entry) and "inspect" where the developer tools are on.
// TRUE: no menu at all.
gboolean GtkShell::trimContextMenu(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  static constexpr WebKitContextMenuAction kKept[] = {
      WEBKIT_CONTEXT_MENU_ACTION_CUT,        WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,      WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
      WEBKIT_CONTEXT_MENU_ACTION_DELETE,     WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT};
  for (GList* entry = webkit_context_menu_get_items(menu); entry;) {
    auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
    entry = entry->next;
    WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    bool kept = !webkit_context_menu_item_is_separator(item) &&
                std::find(std::begin(kKept), std::end(kKept), action) != std::end(kKept);
    if (!kept) webkit_context_menu_remove(menu, item);
  }
  return webkit_context_menu_get_n_items(menu) == 0;
}

Status GtkShell::open() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("не удалось подключиться к дисплею");

  // The web view keeps its data (local storage above all) in fixed folders beside the launcher's own, so
  // the page finds its sign-in token again after a restart.
  auto dataRoot = app_.platform().folders.appData() / "VarnokWebView";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", (dataRoot / "data").c_str(), "base-cache-directory",
                                      (dataRoot / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  registerPageScheme(context, settings_.page);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::varnok",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) return;
                     gchar* text = jsc_value_to_string(value);
                     auto* shell = static_cast<GtkShell*>(self);
                     handleMessage(shell->app_, *shell, text, shell->testHooks_);
                     g_free(text);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, "varnok");
  std::string bridge = bridgeScript("window.webkit.messageHandlers.varnok.postMessage");
  WebKitUserScript* bridgeUserScript =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridgeUserScript);
  webkit_user_script_unref(bridgeUserScript);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

#ifdef VARNOK_TEST_HOOKS
  // Test builds: VARNOK_TEST_SCRIPT names a script that runs after the page's own, with the page's console
  // on standard output.
  if (const char* testScript = std::getenv("VARNOK_TEST_SCRIPT"); testScript && *testScript) {
    std::ifstream in(testScript, std::ios::binary);
    if (!in) return fail(fmt::format("не удалось прочитать {}", testScript));
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
    webkit_user_script_unref(script);
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_), TRUE);
    testHooks_ = true;
  }
#endif

  // The page is one fixed 1000 × 700 picture with a few small animations: painting it on the CPU is quick,
  // and it spares the web process a GL context and a texture copy of every picture (tens of MiB where the
  // GL is a software one).
  WebKitSettings* webSettings = webkit_web_view_get_settings(view_);
  webkit_settings_set_hardware_acceleration_policy(webSettings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // What a browser offers and a launcher must not: swipes back and forth, and the developer tools (the page's
  // bridge reaches every operation) outside test builds.
  webkit_settings_set_enable_back_forward_navigation_gestures(webSettings, FALSE);
  webkit_settings_set_enable_developer_extras(webSettings, testHooks_);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer) { return trimContextMenu(menu, hit); }),
                   nullptr);
  g_signal_connect(
      view_, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) {
        return static_cast<GtkShell*>(self)->decidePolicy(decision, type);
      }),
      this);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        static_cast<GtkShell*>(self)->stopWithError(Error(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                              ? "процесс веб-страницы превысил предел памяти"
                                                              : "процесс веб-страницы аварийно завершился"));
      }),
      this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), !settings_.frameless);
  gtk_window_set_resizable(GTK_WINDOW(window_), settings_.resizable);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
  gtk_widget_set_size_request(GTK_WIDGET(view_), settings_.width, settings_.height);
  windowStyle_ = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(windowStyle_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  applyBackground(settings_.background);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkShell*>(self)->closed_ = true;
                     gtk_main_quit();
                   }),
                   this);

  webkit_web_view_load_uri(view_, kPageAddress);
  gtk_widget_show_all(window_);
  // Keys reach the page from the start: typing goes into the sign-in fields without a click first.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Status GtkShell::runLoop() {
  std::thread([this] { app_.startup(this); }).detach();
  gtk_main();
  g_object_unref(windowStyle_);
  return outcome();
}

}  // namespace

Status run(App& app, const WindowSettings& settings) {
  // Operations still running when the window closes may yet report back; the shell they talk to stays
  // alive for the rest of the process.
  static GtkShell* shell = nullptr;
  if (shell) return fail("окно программы уже открыто");
  shell = new GtkShell(app, settings);
  if (!claimFirstInstance(app.platform().folders.appData() / "Varnok", [] { shell->present(); })) {
    // Not a failure of this start: the player gets the launcher that already runs.
    logf("Лаунчер уже запущен: его окно выведено на передний план");
    return {};
  }
  if (auto opened = shell->open(); !opened) return opened;
  return shell->runLoop();
}

}  // namespace varnok::shell

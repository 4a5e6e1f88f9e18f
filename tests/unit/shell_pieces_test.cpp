// The window shells' shared pieces: page messages, call dispatch, the window shell's own logic, the page tree's
// addresses. Built into the Linux unit tests and, cross-built, into the Windows tests run under Wine.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bridge.h"
#include "page_message.h"
#include "page_tree.h"
#include "platform/platform.h"
#include "window_shell.h"

namespace varnok::shell {
namespace {

using nlohmann::json;

TEST(PageMessages, EachKindIsToldApart) {
  struct Case {
    const char* text;
    const char* kind;  // "call", "url", "move", "emit" or "unknown"
  };
  const Case cases[] = {
      {R"({"id":7,"op":"Greet","args":["x"]})", "call"},
      {R"({"id":7})", "call"},          // fails later, as an unknown operation
      {R"({"id":3,"op":12})", "call"},  // the same: an answer, never silence
      {R"({"id":"7","op":"Greet"})", "unknown"},
      {R"({"id":1.5})", "unknown"},
      {R"({"openURL":"https://varnok.ru"})", "url"},
      {R"({"openURL":5})", "unknown"},
      {R"({"moveWindow":true})", "move"},
      {R"({"moveWindow":1})", "unknown"},
      {R"({"testEmit":{"event":"download:progress","payload":{"done":1}}})", "emit"},
      {R"({"other":true})", "unknown"},
      {R"([1,2])", "unknown"},
      {"not json", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) {
    PageMessage message = parsePageMessage(c.text);
    std::string kind = std::holds_alternative<PageCall>(message)     ? "call"
                       : std::holds_alternative<OpenUrl>(message)    ? "url"
                       : std::holds_alternative<MoveWindow>(message) ? "move"
                       : std::holds_alternative<TestEmit>(message)   ? "emit"
                                                                     : "unknown";
    EXPECT_EQ(kind, c.kind) << c.text;
  }
  auto parsed = std::get<PageCall>(parsePageMessage(R"({"id":7,"op":"Greet","args":["Варнок"]})"));
  EXPECT_EQ(parsed.id, 7);
  EXPECT_EQ(parsed.op, "Greet");
  EXPECT_EQ(parsed.args, json::array({"Варнок"}));
  EXPECT_EQ(std::get<PageCall>(parsePageMessage(R"({"id":3,"op":12})")).op, "");
  EXPECT_EQ(std::get<OpenUrl>(parsePageMessage(R"({"openURL":"mailto:help@example.org"})")).url,
            "mailto:help@example.org");
  auto emitted =
      std::get<TestEmit>(parsePageMessage(R"({"testEmit":{"event":"download:progress","payload":{"done":1}}})"));
  EXPECT_EQ(emitted.event, "download:progress");
  EXPECT_EQ(emitted.payloadJson, R"({"done":1})");
}

// A successful result is JSON already and goes into the script as it stands, while an error text
// becomes a quoted string with its quotes and line breaks escaped.
TEST(PageMessages, SettleScriptKeepsTheErrorTextIntact) {
  EXPECT_EQ(settleScript(4, Result<std::string>(std::string(R"({"a":1})"))),
            R"(__varnokBridge.settle(4, true, {"a":1});)");
  EXPECT_EQ(settleScript(5, Result<std::string>(fail("нет \"связи\"\n</script>"))),
            R"(__varnokBridge.settle(5, false, "нет \"связи\"\n</script>");)");
  // The payload is passed as a string holding JSON, so its quotes are escaped once more. The
  // script tests for the bridge first and does nothing on a page that has none.
  EXPECT_EQ(emitScript("download:progress", R"({"x":"'"})"),
            R"(window.__varnokBridge && __varnokBridge.emit("download:progress", "{\"x\":\"'\"}");)");
}

// Collects the scripts the dispatch hands back, with the thread each came from.
class RecordingPage final : public PageScripts {
 public:
  // Runs on the threads that answer calls while the test's thread reads, hence the lock around the
  // list.
  void runInPage(std::string script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back({std::move(script), std::this_thread::get_id()});
    changed_.notify_all();
  }
  void beginWindowMove() override {
    std::lock_guard lock(mutex_);
    ++moves_;
  }
  int moves() {
    std::lock_guard lock(mutex_);
    return moves_;
  }

  // Returns a copy as soon as count scripts are there, or whatever has come after 30 seconds.
  // Callers therefore check the size before indexing.
  std::vector<std::pair<std::string, std::thread::id>> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return scripts_.size() >= count; });
    return scripts_;
  }

 private:
  // Guards both the scripts and the count of moves.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::thread::id>> scripts_;
  int moves_ = 0;
};

TEST(CallDispatch, EveryCallIsAnsweredFromAThreadOfItsOwn) {
  static App app(platform::systemPlatform());
  static RecordingPage page;  // calls still running at exit may report back
  handleMessage(app, page, R"({"id": 1, "op": "Greet", "args": ["Варнок"]})", false);
  auto scripts = page.waitFor(1);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].first, R"(__varnokBridge.settle(1, true, "Hello Варнок, It's show time!");)");
  EXPECT_NE(scripts[0].second, std::this_thread::get_id());

  // Unknown operations and undecodable arguments are rejected with the operation table's own error.
  handleMessage(app, page, R"({"id": 2, "op": "NoSuchOperation", "args": []})", false);
  handleMessage(app, page, R"({"id": 3, "op": "Greet", "args": [42]})", false);
  scripts = page.waitFor(3);
  ASSERT_EQ(scripts.size(), 3u);
  // The two calls run on separate threads and may finish in either order, so nothing here depends
  // on which answer came first.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(scripts[i].first.find("false, \"") != std::string::npos) << scripts[i].first;
    EXPECT_NE(scripts[i].second, std::this_thread::get_id());
  }

  // Events asked for by test builds only.
  handleMessage(app, page, R"({"testEmit": {"event": "e", "payload": 1}})", false);
  // The last argument allows test events. Had the earlier one with payload 1 got through, it would
  // have been the fourth script in place of this one.
  handleMessage(app, page, R"({"testEmit": {"event": "e", "payload": 2}})", true);
  scripts = page.waitFor(4);
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_EQ(scripts[3].first, R"(window.__varnokBridge && __varnokBridge.emit("e", "2");)");

  // A press on the top strip moves the window; it answers nothing.
  handleMessage(app, page, R"({"moveWindow": true})", false);
  // Read straight after the call without waiting: the move has to begin before handleMessage
  // returns.
  EXPECT_EQ(page.moves(), 1);
  EXPECT_EQ(page.waitFor(4).size(), 4u);
}

// A toolkit whose window thread is a plain thread working off a queue, as a main loop would. It records what
// each hook was asked and on which thread; once its window has closed, queued and later work is dropped.
class QueueShell final : public WindowShell {
 public:
  explicit QueueShell(App& app) : WindowShell(app), thread_([this] { loop(); }) {}
  ~QueueShell() override {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  using WindowShell::outcome;
  using WindowShell::stopWithError;

  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  bool allOnWindowThread() {
    std::lock_guard lock(mutex_);
    return onOtherThread_ == 0;
  }

 private:
  struct Job {
    std::function<void()> work, dropped;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return ended_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      bool closed = closed_;
      lock.unlock();
      if (!closed)
        job.work();
      else if (job.dropped)
        job.dropped();
      lock.lock();
    }
  }
  void postToWindow(std::function<void()> work, std::function<void()> dropped) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({std::move(work), std::move(dropped)});
    }
    changed_.notify_all();
  }
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    if (std::this_thread::get_id() != thread_.get_id()) ++onOtherThread_;
    asked_.push_back(std::move(what));
  }
  void evaluate(const std::string& script) override { record("script " + script); }
  Result<std::string> runFolderDialog(const std::string& title) override {
    record("picker " + title);
    return std::string("/games/varnok");
  }
  void applyBackground(Rgba c) override {
    record(fmt::format("background {} {} {} {}", c.red, c.green, c.blue, c.alpha));
  }
  void closeWindow() override {
    record("close");
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void followMouse() override { record("move"); }
  void showTaskbarProgress(TaskbarState state, std::int64_t done, std::int64_t total) override {
    record(fmt::format("taskbar {} {}/{}", static_cast<int>(state), done, total));
  }
  void flash() override { record("flash"); }
  void notify(const std::string& text) override { record("notify " + text); }
  bool inFront() override { return true; }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::vector<std::string> asked_;
  int onOtherThread_ = 0;
  bool closed_ = false, ended_ = false;
  std::thread thread_;  // last: it starts once everything it uses is there
};

TEST(WindowShell, WorkReachesTheWindowThreadInOrderAndAClosedWindowStillAnswers) {
  static App app(platform::systemPlatform());
  QueueShell shell(app);
  shell.emit("download:progress", R"({"loaded":1})");
  shell.runInPage("first()");
  shell.setBackground(1, 2, 3, 128);
  shell.beginWindowMove();
  EXPECT_EQ(shell.pickFolder("Папка игры").value(), "/games/varnok");  // waits for everything before it
  EXPECT_EQ(shell.asked(),
            (std::vector<std::string>{
                R"(script window.__varnokBridge && __varnokBridge.emit("download:progress", "{\"loaded\":1}");)",
                "script first()", "background 1 2 3 128", "move", "picker Папка игры"}));

  // The first reason to stop is the one the window ends with; the window closes once.
  shell.stopWithError(Error("процесс веб-страницы аварийно завершился"));
  shell.stopWithError(Error("страница лаунчера не загрузилась"));
  // Asked for after the window has gone: an answer, not a wait for ever.
  auto picked = shell.pickFolder("Папка игры");
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().text(), "окно программы закрыто");
  shell.runInPage("late()");
  shell.quit();
  EXPECT_EQ(shell.asked().size(), 6u);
  EXPECT_EQ(shell.asked().back(), "close");
  EXPECT_TRUE(shell.allOnWindowThread());
  auto outcome = shell.outcome();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "процесс веб-страницы аварийно завершился");
}

// The window hears of the page's download calls and the back end's download events on its own thread, in order;
// other calls and events leave the taskbar alone.
TEST(WindowShell, DownloadCallsAndEventsReachTheTaskbarOnTheWindowThread) {
  static App app(platform::systemPlatform());
  QueueShell shell(app);
  shell.callStarted("GetGameFolder");
  shell.callStarted("DownloadAndExtractArchive");
  shell.emit("download:progress", R"({"loaded":5,"speed":1.0,"total":10})");
  shell.emit("download:paused", R"({"paused":true})");
  shell.emit("download:stage", R"({"stage":"unpacking"})");
  shell.callEnded("DownloadAndExtractArchive", true);
  shell.callEnded("GetGameFolder", true);
  EXPECT_EQ(shell.pickFolder("Папка игры").value(), "/games/varnok");  // waits for everything before it
  std::vector<std::string> taskbar;
  for (const std::string& asked : shell.asked())
    if (!asked.starts_with("script ") && !asked.starts_with("picker ")) taskbar.push_back(asked);
  EXPECT_EQ(taskbar, (std::vector<std::string>{"taskbar 1 0/0", "taskbar 1 5/10", "taskbar 2 5/10", "taskbar 0 5/10"}));
  EXPECT_TRUE(shell.allOnWindowThread());
}

// A recording toolkit for the taskbar logic, with the window in front or not.
class RecordedAttention : public WindowAttention {
 public:
  std::vector<std::string> asked;
  bool front = false;
  void showTaskbarProgress(TaskbarState state, std::int64_t done, std::int64_t total) override {
    static const char* const names[] = {"none", "normal", "paused", "error"};
    asked.push_back(fmt::format("{} {}/{}", names[static_cast<int>(state)], done, total));
  }
  void flash() override { asked.push_back("flash"); }
  void notify(const std::string& text) override { asked.push_back("notify " + text); }
  bool inFront() override { return front; }
};

TEST(DownloadAttention, TaskbarFollowsTheDownloadAndALongOneEndingBehindOtherWindowsDrawsTheEye) {
  using Clock = DownloadAttention::Clock;
  const Clock::time_point start{};
  struct Case {
    const char* name;
    bool succeeded;
    Clock::duration took;
    bool front;
    std::vector<std::string> atEnd;  // after the paused and resumed download's last state
  };
  const Case cases[] = {
      {"done after a minute behind other windows", true, std::chrono::seconds(61), false,
       {"none 8/8", "flash", "notify Игра готова к запуску"}},
      {"done after a minute in front", true, std::chrono::seconds(61), true, {"none 8/8"}},
      {"done within a minute", true, std::chrono::seconds(60), false, {"none 8/8"}},
      {"failed after a minute behind other windows", false, std::chrono::minutes(5), false, {"error 8/8", "flash"}},
      {"failed within a minute", false, std::chrono::seconds(3), false, {"error 8/8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedAttention window;
    window.front = c.front;
    DownloadAttention attention(window);
    attention.callStarted("DownloadClientFiles", start);
    attention.event("download:progress", R"({"loaded":2,"speed":1.0,"total":8})");
    attention.event("download:paused", R"({"paused":true})");
    attention.event("download:progress", R"({"loaded":3,"speed":1.0,"total":8})");  // the paused transfer's last
    attention.event("download:paused", R"({"paused":false})");
    attention.event("download:progress", R"({"loaded":8,"speed":1.0,"total":8})");
    attention.event("download:progress", "not json");
    attention.callEnded("DownloadClientFiles", c.succeeded, start + c.took);
    std::vector<std::string> expected{"normal 0/0", "normal 2/8", "paused 2/8", "paused 3/8", "normal 3/8", "normal 8/8"};
    expected.insert(expected.end(), c.atEnd.begin(), c.atEnd.end());
    EXPECT_EQ(window.asked, expected);
  }
}

TEST(DownloadAttention, AFailureStaysUntilTheNextDownloadAndOtherCallsAreNoDownloads) {
  RecordedAttention window;
  DownloadAttention attention(window);
  const DownloadAttention::Clock::time_point start{};
  attention.event("download:progress", R"({"loaded":1,"total":2})");  // none under way: not shown
  attention.callStarted("CheckClientUpdate", start);
  attention.callStarted("DownloadAndExtractArchive", start);
  attention.callEnded("DownloadAndExtractArchive", false, start);
  attention.event("download:paused", R"({"paused":true})");  // after the end: not shown
  attention.callEnded("CheckClientUpdate", true, start);
  attention.callStarted("DownloadClientFiles", start);
  attention.callEnded("DownloadClientFiles", true, start);
  EXPECT_EQ(window.asked, (std::vector<std::string>{"normal 0/0", "error 0/0", "normal 0/0", "none 0/0"}));
}

TEST(PageTree, Lookup) {
  // Names in the tree are plain UTF-8, so an address is percent-decoded before the lookup:
  // "%D0%A4%D0%BE%D0%BD%201.PNG" finds "Фон 1.PNG".
  const PageFile files[] = {{"/index.html", "<html>"}, {"/src/js/game.js", "game()"}, {"/img/Фон 1.PNG", "png"}};
  struct Case {
    const char* url;
    int status;
    std::string_view body, type;
  };
  // Scheme and host match in any letter case, a query or fragment is cut off and an empty path
  // means the index page. The host must match whole, so "application" does not pass for "app", and
  // a percent sign without two hex digits after it finds nothing.
  const Case cases[] = {
      {"varnok://app/", 200, "<html>", "text/html"},
      {"varnok://app", 200, "<html>", "text/html"},
      {"VARNOK://App/index.html?x=1#top", 200, "<html>", "text/html"},
      {"varnok://app/src/js/game.js", 200, "game()", "text/javascript"},
      {"varnok://app/img/%D0%A4%D0%BE%D0%BD%201.PNG", 200, "png", "image/png"},
      {"varnok://app/src/js/missing.js", 404, "", "text/plain"},
      {"varnok://app/src/js/game.js%", 404, "", "text/plain"},
      {"varnok://app/src/js/game.js%zz", 404, "", "text/plain"},
      {"varnok://application/index.html", 404, "", "text/plain"},
      {"varnok://other/index.html", 404, "", "text/plain"},
      {"https://app/index.html", 404, "", "text/plain"},
      {"varnok:app/index.html", 404, "", "text/plain"},
  };
  for (const auto& c : cases) {
    auto response = lookupPage(files, c.url);
    EXPECT_EQ(response.status, c.status) << c.url;
    EXPECT_EQ(response.body, c.body) << c.url;
    EXPECT_EQ(response.mimeType, c.type) << c.url;
  }
  // The type follows the extension in any letter case. Only the last part of the path counts, so
  // the dot in "dir.d" is not taken for one.
  EXPECT_EQ(mimeType("/fonts/a.woff2"), "font/woff2");
  EXPECT_EQ(mimeType("/a.SVG"), "image/svg+xml");
  EXPECT_EQ(mimeType("/noextension"), "application/octet-stream");
  EXPECT_EQ(mimeType("/dir.d/noextension"), "application/octet-stream");
}

}  // namespace
}  // namespace varnok::shell

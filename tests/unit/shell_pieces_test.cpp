// The window shells' shared pieces: page messages, call dispatch, the page tree's addresses. Built into the
// Linux unit tests and, cross-built, into the Windows tests run under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bridge.h"
#include "page_tree.h"
#include "platform/platform.h"

namespace varnok::shell {
namespace {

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

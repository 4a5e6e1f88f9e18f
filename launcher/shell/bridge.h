#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/error.h"

namespace varnok::shell {

// The script that gives the page its back end, run before any page script:
//   window.launcher = { app: {<Operation>: (...args) => Promise}, on(name, callback), openURL(url), moveWindow() }.
// moveWindow, called while the mouse button is down on the page's top strip, lets the window follow the mouse.
// A call posts the text {id, op, args} through `postMessage` (the web view's own function: WebKit's message
// handler, WebView2's chrome.webview.postMessage); the shell answers through settleScript and delivers events
// through emitScript.
std::string bridgeScript(std::string_view postMessage);

// Scripts that settle call `id` with `result` (a rejection carries the error text unchanged), and that hand an
// event to the page's listeners.
std::string settleScript(std::int64_t id, const Result<std::string>& result);
std::string emitScript(const std::string& event, const std::string& payloadJson);

// The toolkit's part: runs a script in the page, and moves the window with the mouse from a press on the page's
// top strip. Called from any thread; the toolkit hands both to the window's own thread, in the order of the
// calls, and drops them once the window has gone.
class PageScripts {
 public:
  virtual ~PageScripts() = default;
  virtual void runInPage(std::string script) = 0;
  virtual void beginWindowMove() = 0;
  // A page call of operation `op` starts, and ends (before its answer goes to the page). Any thread.
  virtual void callStarted(std::string_view /*op*/) {}
  virtual void callEnded(std::string_view /*op*/, bool /*succeeded*/) {}
};

// Handles one message of the page: a call runs on a thread of its own (nothing queues or serialises calls)
// and its answer goes to `page`; an address goes to the system's handler. `testHooks` lets test builds ask
// for events.
void handleMessage(App& app, PageScripts& page, std::string_view text, bool testHooks);

}  // namespace varnok::shell

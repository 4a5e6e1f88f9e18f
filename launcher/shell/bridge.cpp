#include "bridge.h"

#include <fmt/core.h>

#include <thread>

#include "app/operation_table.h"
#include "log/log.h"
#include "page_message.h"

namespace varnok::shell {
namespace {

// Quotes text as a JSON string, which also serves as a JavaScript literal. Invalid UTF-8 is
// replaced, since dump would otherwise throw on it.
std::string jsLiteral(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string bridgeScript(std::string_view postMessage) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& op : operations()) names.push_back(std::string(op.name));
  // postMessage is pasted in as the callee of a call, so it must be a full expression such as
  // object.method, which also keeps its receiver. A promise enters pending before its message is
  // posted, so even an immediate answer finds it. settle removes the entry first, so a second
  // answer to one id does nothing. emit walks a copy of the listeners, so a callback may
  // unsubscribe during delivery, and one that throws doesn't stop the rest.
  return "(() => {\n"
         "  'use strict';\n"
         "  const post = (message) => " +
         std::string(postMessage) +
         "(message);\n"
         "  const pending = new Map();\n"
         "  const listeners = new Map();\n"
         "  let nextId = 1;\n"
         "  const call = (op) => (...args) => new Promise((resolve, reject) => {\n"
         "    const id = nextId++;\n"
         "    const message = JSON.stringify({ id, op, args });\n"
         "    pending.set(id, { resolve, reject });\n"
         "    post(message);\n"
         "  });\n"
         "  const app = {};\n"
         "  for (const op of " +
         names.dump() +
         ") app[op] = call(op);\n"
         "  Object.defineProperty(window, '__varnokBridge', { value: Object.freeze({\n"
         "    settle(id, ok, value) {\n"
         "      const call = pending.get(id);\n"
         "      if (!call) return;\n"
         "      pending.delete(id);\n"
         "      if (ok) call.resolve(value === null ? undefined : value);\n"
         "      else call.reject(new Error(value));\n"
         "    },\n"
         "    emit(name, payloadJson) {\n"
         "      const callbacks = listeners.get(name);\n"
         "      if (!callbacks || callbacks.size === 0) return;\n"
         "      const payload = JSON.parse(payloadJson);\n"
         "      for (const callback of [...callbacks]) {\n"
         "        try { callback(payload); } catch (e) { console.error(e); }\n"
         "      }\n"
         "    },\n"
         "  }) });\n"
         "  window.launcher = {\n"
         "    app,\n"
         "    on(name, callback) {\n"
         "      if (!listeners.has(name)) listeners.set(name, new Set());\n"
         "      listeners.get(name).add(callback);\n"
         "      return () => listeners.get(name).delete(callback);\n"
         "    },\n"
         "    openURL(url) { post(JSON.stringify({ openURL: String(url) })); },\n"
         "    moveWindow() { post(JSON.stringify({ moveWindow: true })); },\n"
         "  };\n"
         "})();\n";
}

std::string settleScript(std::int64_t id, const Result<std::string>& result) {
  // A successful result is inserted as it stands, so it must already be JSON: id 7 with [1,2]
  // gives settle(7, true, [1,2]). Error text is plain and needs quoting.
  return result ? fmt::format("__varnokBridge.settle({}, true, {});", id, *result)
                : fmt::format("__varnokBridge.settle({}, false, {});", id, jsLiteral(result.error().text()));
}

std::string emitScript(const std::string& event, const std::string& payloadJson) {
  // The payload is quoted into a string because emit parses it itself. The guard turns an event
  // into a no-op in a document where the bridge isn't installed.
  return fmt::format("window.__varnokBridge && __varnokBridge.emit({}, {});", jsLiteral(event), jsLiteral(payloadJson));
}

void handleMessage(App& app, PageScripts& page, std::string_view text, bool testHooks) {
  auto message = parsePageMessage(text);
  if (auto* call = std::get_if<PageCall>(&message)) {
    page.callStarted(call->op);
    startCall(app, call->op, std::move(call->args), [&page, op = call->op, id = call->id](Result<std::string> result) {
      page.callEnded(op, result.has_value());
      page.runInPage(settleScript(id, result));
    });
  } else if (auto* open = std::get_if<OpenUrl>(&message)) {
    if (auto opened = app.platform().desktop.openUrl(open->url); !opened)
      logf("⚠️ Не удалось открыть {}: {}", open->url, opened.error().text());
  } else if (std::holds_alternative<MoveWindow>(message)) {
    page.beginWindowMove();
  } else if (auto* test = std::get_if<TestEmit>(&message); test && testHooks) {
    std::thread([&page, event = std::move(*test)] {
      page.runInPage(emitScript(event.event, event.payloadJson));
    }).detach();
  } else {
    logf("⚠️ Непонятное сообщение страницы: {}", text);
  }
}

}  // namespace varnok::shell

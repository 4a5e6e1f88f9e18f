/*
 * Builds the page-side bridge with WebKit's "varnok" message handler written into the script. At
 * page start the script makes one promise-returning function for each name in the operation table.
 * Calls leave as JSON text with a rising id, and settle later looks that id up to resolve or
 * reject the promise. Listeners are kept apart, in one set per event name.
 */
#include <nlohmann/json.hpp>

#include "app/operation_table.h"
#include "internal.h"

namespace varnok::shell {

// window.launcher = { app: {<Operation>: (...args) => Promise}, on(name, callback), openURL(url) }.
// A call posts {id, op, args} to the "varnok" message handler; the shell answers through
// __varnokBridge.settle(id, ok, value) and delivers events through __varnokBridge.emit(name, payloadJson).
std::string bridgeScript() {
  // The names are dumped as a JSON array, which the script's for loop reads directly as an array
  // literal, with quoting already done.
  nlohmann::json names = nlohmann::json::array();
  for (const auto& op : operations()) names.push_back(std::string(op.name));
  // The handler is looked up once, when the script runs, so it must be registered with the web
  // view before then. __varnokBridge is defined without writable or configurable, so page code
  // can't reassign or redefine it, and freezing fixes its two methods. A null result reaches the
  // caller as undefined. Adding the same callback twice under one name keeps a single entry, and
  // the function returned by on removes it.
  return "(() => {\n"
         "  'use strict';\n"
         "  const handler = window.webkit.messageHandlers.varnok;\n"
         "  const pending = new Map();\n"
         "  const listeners = new Map();\n"
         "  let nextId = 1;\n"
         "  const call = (op) => (...args) => new Promise((resolve, reject) => {\n"
         "    const id = nextId++;\n"
         "    const message = JSON.stringify({ id, op, args });\n"
         "    pending.set(id, { resolve, reject });\n"
         "    handler.postMessage(message);\n"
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
         "    openURL(url) { handler.postMessage(JSON.stringify({ openURL: String(url) })); },\n"
         "  };\n"
         "})();\n";
}

}  // namespace varnok::shell

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace varnok::shell {

// What the page's bridge script posts: a call {id, op, args}, a URL to open in the system's browser
// {openURL}, the start of a window move by the page's top strip {moveWindow: true}, or, in test builds, an event
// to emit {testEmit: {event, payload}}. Anything else is Unknown.
struct PageCall {
  std::int64_t id = 0;
  std::string op;  // empty when the message named none: the call then fails as an unknown operation
  nlohmann::json args;
};
struct OpenUrl {
  std::string url;
};
struct MoveWindow {};
// Test builds only: the page asks for an event emitted from another thread, as the back end's downloads do.
struct TestEmit {
  std::string event;
  std::string payloadJson;
};
struct UnknownMessage {};
using PageMessage = std::variant<PageCall, OpenUrl, MoveWindow, TestEmit, UnknownMessage>;
PageMessage parsePageMessage(std::string_view text);

}  // namespace varnok::shell

/*
 * Sorts one JSON text from the page into a typed message, testing the shapes in a fixed order so
 * that the first match wins.
 */
#include "page_message.h"

namespace varnok::shell {

PageMessage parsePageMessage(std::string_view text) {
  // Malformed text yields a discarded value, which is no object and so ends as UnknownMessage.
  auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return UnknownMessage{};
  // An id of 7.0 or "7" is no integer, so such a message is not a call.
  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    PageCall call;
    call.id = id->is_number_unsigned() ? static_cast<std::int64_t>(id->get<std::uint64_t>()) : id->get<std::int64_t>();
    if (auto op = message.find("op"); op != message.end() && op->is_string()) call.op = op->get<std::string>();
    if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
    return call;
  }
  if (auto url = message.find("openURL"); url != message.end() && url->is_string())
    return OpenUrl{url->get<std::string>()};
  if (auto move = message.find("moveWindow"); move != message.end() && *move == true) return MoveWindow{};
  // A missing payload is passed on as the text "null".
  if (auto test = message.find("testEmit"); test != message.end() && test->is_object())
    return TestEmit{test->value("event", ""), test->value("payload", nlohmann::json()).dump()};
  return UnknownMessage{};
}

}  // namespace varnok::shell

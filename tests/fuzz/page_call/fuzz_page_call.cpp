// What the page posts to the back end: the message itself, then the call's arguments decoded into the
// operation's declared types. Any text is a call, a URL, or an unknown message; any call decodes or fails
// with a text. Nothing runs.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "app/operation_table.h"
#include "page_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnok::shell::PageMessage message =
      varnok::shell::parsePageMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto* call = std::get_if<varnok::shell::PageCall>(&message)) (void)varnok::decodeCall(call->op, call->args);
  return 0;
}

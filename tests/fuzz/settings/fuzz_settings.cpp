// The settings reader: any text is a folder, no folder, or the reader's error, and a folder it reads is
// written back in a form it reads as the same folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto folder = varnok::decodeSettings(std::string(reinterpret_cast<const char*>(data), size));
  if (!folder) {
    if (folder.error().text() != "ошибка чтения конфига") std::abort();
    return 0;
  }
  if (!*folder) return 0;
  auto again = varnok::decodeSettings(varnok::encodeSettings(**folder));
  if (!again || !*again || **again != **folder) std::abort();
  return 0;
}

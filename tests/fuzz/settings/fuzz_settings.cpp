// The settings reader: any text is settings (a folder or none, a download count or none) or the reader's
// error, and settings it reads are written back in a form it reads as the same settings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto settings = varnok::decodeSettings(std::string(reinterpret_cast<const char*>(data), size));
  if (!settings) {
    if (settings.error().text() != "ошибка чтения конфига") std::abort();
    return 0;
  }
  auto again = varnok::decodeSettings(varnok::encodeSettings(*settings));
  if (!again || *again != *settings) std::abort();
  return 0;
}

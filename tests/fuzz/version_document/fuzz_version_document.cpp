// The launcher's version document: any body is a document or an error, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "selfupdate/version_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)varnok::decodeLauncherVersion(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

// The manifest decoder with the signed-bytes encoder: any document the decoder accepts re-encodes to bytes
// that decode to the same version and file list. A manifest whose signed bytes read back differently would
// be verified against other bytes than the service signed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.h"
#include "update/manifest_decode.h"

namespace {

bool sameFiles(const varnok::ClientManifest& a, const varnok::ClientManifest& b) {
  if (a.Files.has_value() != b.Files.has_value()) return false;
  if (!a.Files) return true;
  if (a.Files->size() != b.Files->size()) return false;
  for (std::size_t i = 0; i < a.Files->size(); ++i) {
    const auto& x = (*a.Files)[i];
    const auto& y = (*b.Files)[i];
    if (x.Path != y.Path || x.SHA256 != y.SHA256 || x.Size != y.Size) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (unsigned members : {unsigned{varnok::kManifestAll}, unsigned{varnok::kManifestSigned}}) {
    auto manifest = varnok::decodeManifest(text, members);
    if (!manifest) continue;
    std::string bytes = varnok::manifestSignedBytes(*manifest);
    auto again = varnok::decodeManifest(bytes, varnok::kManifestSigned);
    if (!again || again->Version != manifest->Version || !sameFiles(*manifest, *again)) std::abort();
    if (varnok::manifestSignedBytes(*again) != bytes) std::abort();
  }
  return 0;
}

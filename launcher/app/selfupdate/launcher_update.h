#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok {

// The service's description of the launcher it distributes (/api/v1/launcher/version).
struct LauncherVersionResponse {
  std::string Version;
  std::string DownloadURL;
  std::string Checksum;  // SHA-256 of the executable, 64 hex digits
};

// Reads the version document: keys match without regard to case, the last of repeated keys wins, unknown
// keys are ignored, a missing key or null reads as empty text. Fails when the text is not JSON, not an
// object (null reads as an empty document), or one of the three members is not a string.
Result<LauncherVersionResponse> decodeLauncherVersion(std::string_view body);

}  // namespace varnok

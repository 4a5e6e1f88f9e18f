#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// The service's description of the launcher it distributes (/api/v1/launcher/version), signed by the
// project: the version text, the executable's SHA-256 and size, where to download it, and a serial number
// that grows with every document the project publishes.
struct LauncherVersionResponse {
  std::string Version{};
  std::string DownloadURL{};
  std::string Checksum{};  // SHA-256 of the executable, 64 hex digits
  std::int64_t Size = 0;
  std::int64_t Serial = 0;
  std::string Signature{};  // Ed25519 over launcherVersionSignedBytes, hex
};

// The exact bytes the version document's signature covers, re-encoded as compact JSON with the program's
// escape table: {"serial":N,"version":..,"checksum":..,"size":N,"download_url":..}.
std::string launcherVersionSignedBytes(const LauncherVersionResponse& document);

// The name under which the highest accepted serial is kept (see highest_accepted.h).
inline constexpr const char* kLauncherSerialName = "LauncherSerial";

// Reads the version document: keys match without regard to case, the last of repeated keys wins, unknown
// keys are ignored, a missing key or null reads as empty text (or 0). Fails when the text is not JSON, not an
// object (null reads as an empty document), one of the text members is not a string, or "size" or "serial"
// is not a JSON integer.
Result<LauncherVersionResponse> decodeLauncherVersion(std::string_view body);

// The version document's check, before any of its fields is used: a signature under `publicKeyHex` over the
// signed bytes, and a serial not lower than the highest accepted so far, which it then becomes. An equal
// serial is the same document served again.
Status acceptLauncherVersion(platform::Registry& registry, const LauncherVersionResponse& document,
                             std::string_view publicKeyHex);

}  // namespace varnok

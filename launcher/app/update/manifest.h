#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "page/records.h"

namespace varnok {

// The client manifest as the service publishes it. Only the version and the file list are signed;
// the archive members and the service's own count are taken as served.
struct ClientManifest {
  std::int64_t Version = 0;
  // No value when the document had no list ("files" missing or null); an empty list when it had [].
  // The two are signed differently, so the difference has to survive decoding.
  std::optional<std::vector<ClientFileInfo>> Files{};
  std::int64_t TotalFiles = 0;
  std::string Signature{};  // hex, either case
  std::string ArchiveURL{};
  std::string ArchiveSHA256{};
  std::int64_t ArchiveSize = 0;
};

// The exact bytes the manifest's Ed25519 signature covers: the version and the file list re-encoded as
// compact JSON, {"version":N,"files":[{"path":..,"sha256":..,"size":N},..]} (or "files":null), with the
// program's escape table. The service signs these bytes and the launcher verifies them.
std::string manifestSignedBytes(const ClientManifest& manifest);

}  // namespace varnok

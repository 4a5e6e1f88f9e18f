#pragma once

#include <string_view>

#include "base/error.h"
#include "update/manifest.h"

namespace varnok {

// Which members of the manifest document a decoding reads. Members left out are skipped like unknown
// keys, whatever their type, so a malformed unsigned member cannot spoil the reading of the signed ones.
enum ManifestMembers : unsigned {
  kManifestVersion = 1u << 0,
  kManifestFiles = 1u << 1,
  kManifestTotalFiles = 1u << 2,
  kManifestSignature = 1u << 3,
  kManifestArchive = 1u << 4,  // archive_url, archive_sha256, archive_size
  kManifestSigned = kManifestVersion | kManifestFiles,
  kManifestAll = kManifestSigned | kManifestTotalFiles | kManifestSignature | kManifestArchive,
};

// Reads the manifest document the lenient way the service's documents are read:
//  - keys match members without regard to case; unknown keys are ignored; of repeated keys the last wins;
//  - a missing member, or null, leaves the member empty or 0 ("files": null or missing gives no list);
//  - integers must be plain JSON integers within the signed 64-bit range: 1.0, 1e3, "3" or 2^63 fail;
//  - text members must be JSON strings;
//  - bytes that are not valid UTF-8 and unpaired surrogate escapes read as U+FFFD.
// The same rules hold for each file entry's path, sha256 and size. Fails when the text is not JSON, is
// not an object (null reads as an empty document), or a member read has the wrong type.
Result<ClientManifest> decodeManifest(std::string_view text, unsigned members = kManifestAll);

}  // namespace varnok

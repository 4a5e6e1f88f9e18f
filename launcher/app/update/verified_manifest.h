#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"
#include "update/manifest.h"

namespace varnok {

// Where the launcher leaves the exact bytes of the last verified manifest in the game folder, for the system
// program to check again itself (it reads nothing else the player keeps). The cleanup keeps it.
inline constexpr std::string_view kGameFolderManifestName = ".varnok-manifest.json";

// The name under which the highest accepted manifest version is kept (see highest_accepted.h).
inline constexpr const char* kManifestVersionName = "ManifestVersion";

// Takes a manifest whose signature has been verified: a version lower than the highest accepted so far is
// refused ("устаревший манифест: ..."), since an old signed manifest may list files the project has since
// replaced; an equal or higher one is recorded and the document is kept as the last verified manifest.
Status acceptVerifiedManifest(platform::Platform& platform, const ClientManifest& manifest, std::string_view body);

// The last verified manifest, checked again as it is read: its signature under the manifest signer's key
// (manifestSignerKey), and its version not below the highest accepted, so a document put in its place counts
// as none. Fails when there is none or it does not hold. (The system program reads none of this: it works from
// the manifest it has checked itself.)
Result<ClientManifest> lastVerifiedManifest(platform::Platform& platform);
// The exact bytes of the last verified manifest, checked as lastVerifiedManifest checks them.
Result<std::string> lastVerifiedManifestBytes(platform::Platform& platform);

// The listed digests of a manifest by lookupKey (the "/"-form in lower case).
std::map<std::string, std::string> listedDigests(const ClientManifest& manifest);

}  // namespace varnok

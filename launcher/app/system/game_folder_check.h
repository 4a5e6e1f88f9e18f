#pragma once

#include <filesystem>

#include "base/error.h"

namespace varnok {

// The game folder as the system program takes it from the launcher. The player can write it and name any
// folder, so it is taken only as a plain folder: an absolute path without "." or ".." parts, on a local fixed
// drive, with no link, junction or other reparse point on any part of its path, not a drive's root, and none
// of the system's own folders (platform::reservedFolders). Fails with the reason otherwise.
Status checkGameFolder(const std::filesystem::path& folder);

// The launcher's staging folder as the "update-launcher" job takes it: the same plain folder, with no link on
// its path, but the system's own folders are not refused. The job only reads the staging folder, and trusts
// its bytes through the signature and the digest alone; what it writes is the system program's own folder.
Status checkStagingFolder(const std::filesystem::path& folder);

}  // namespace varnok

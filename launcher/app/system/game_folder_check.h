#pragma once

#include <filesystem>

#include "base/error.h"

namespace varnok {

// The game folder as the system program takes it from the launcher. The player can write it and name any
// folder, so it is taken only as a plain folder: an absolute path without "." or ".." parts, on a local fixed
// drive, with no link, junction or other reparse point on any part of its path, not a drive's root, and none
// of the system's own folders (platform::reservedFolders). Fails with the reason otherwise.
Status checkGameFolder(const std::filesystem::path& folder);

}  // namespace varnok

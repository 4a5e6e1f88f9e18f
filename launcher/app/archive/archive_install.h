#pragma once

#include <filesystem>

namespace varnok {

// Where the archive install keeps the archive while it downloads: "varnok-client.zip.download" beside the
// game folder (in its parent folder), or inside the game folder when that parent can't be found. One fixed
// path per game folder, so one archive install may run at a time.
std::filesystem::path archiveTempPath(const std::filesystem::path& gameFolder);

}  // namespace varnok

#pragma once

// The room the per-file download needs: each file's new bytes (in a partial beside it, or for a large file in
// the partial folder beside the game folder), less what the files it replaces held.

#include <filesystem>
#include <vector>

#include "page/records.h"
#include "transfer/disk_room.h"

namespace varnok {

// `lanes`: how many files are fetched at once. Each of those may have its new version whole on disk while
// the old one still stands, so at the fullest the largest `lanes` of the files replaced have not gone yet.
DiskRoom filesRoom(const std::filesystem::path& gameFolder, const std::vector<const ClientFileInfo*>& files, int lanes);

}  // namespace varnok

/*
 * Charges each wanted file's full size to the path its partial will take, noting the old versions
 * found on disk, then credits back only those old versions sure to be gone at the fullest moment.
 */
#include "update/files_room.h"

#include <algorithm>

#include "common/files.h"
#include "delta/large_file_fetch.h"
#include "update/client_paths.h"

namespace varnok {

namespace fs = std::filesystem;

DiskRoom filesRoom(const fs::path& gameFolder, const std::vector<const ClientFileInfo*>& files, int lanes) {
  DiskRoom room;
  std::vector<std::pair<std::int64_t, fs::path>> replaced;  // old files by size
  for (const ClientFileInfo* file : files) {
    auto target = clientFilePath(gameFolder, file->Path);
    if (!target) continue;  // the download itself refuses such a path, before anything is written for it
    room.file(
        isLargeDownload(*file) ? largeFilePartial(partialFolderFor(gameFolder), file->SHA256) : partialBeside(*target),
        file->Size);
    if (std::int64_t old = DiskRoom::onDisk(*target); old > 0) replaced.emplace_back(old, *target);
  }
  std::sort(replaced.begin(), replaced.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // With 2 lanes and old sizes 9, 7, 4 and 1, only 4 and 1 count as freed; a lane count below 1 is
  // taken as 1.
  for (std::size_t i = static_cast<std::size_t>(std::max(lanes, 1)); i < replaced.size(); ++i)
    room.freed(replaced[i].second);
  return room;
}

}  // namespace varnok

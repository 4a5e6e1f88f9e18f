#pragma once

#include <filesystem>

#include "base/error.h"

namespace varnok {

// Extracts every entry of the ZIP file at `zipPath` into `destination`, in central-directory order,
// overwriting existing files. An entry whose name would put it outside the destination stops the
// extraction with "zip-slip: <name>"; so does any failure to open an entry or create its file, and data
// that fails the archive's CRC-32 check. What earlier entries wrote stays on disk.
Status unzipInto(const std::filesystem::path& zipPath, const std::filesystem::path& destination);

}  // namespace varnok

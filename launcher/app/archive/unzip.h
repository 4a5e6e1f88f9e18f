#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnok {

// The digests some extracted files must have: `expected` answers, for an entry's name as stored, the
// lower-case hex SHA-256 its data must have, or nothing. Each file it answers for is hashed as it is written
// (no second pass); the extraction does not stop for a mismatch, it lists the file in `mismatched` (the
// target paths, in entry order) for the caller to deal with.
struct DigestCheck {
  std::function<std::optional<std::string>(std::string_view entryName)> expected;
  std::vector<std::filesystem::path> mismatched;
};

// Extracts every entry of the ZIP file at `zipPath` into `destination`, overwriting existing files, on as
// many threads as the machine has cores: entries are taken in central-directory order and inflated side by
// side. An entry whose name would put it outside the destination stops the extraction with
// "zip-slip: <name>", and so does a name with a colon (on Windows a drive, as in "C:x", or an alternate data
// stream); so does any failure to open an entry or create its file, and data that fails the
// archive's CRC-32 check. What earlier entries wrote stays on disk; later ones are not begun (only when the
// data of an entry fails while it is copied may entries after it, already under way, be written).
// `onWritten` hears of every piece of file data written, from whichever thread wrote it.
Status unzipInto(const std::filesystem::path& zipPath, const std::filesystem::path& destination,
                 const std::function<void(std::size_t bytes)>& onWritten = {}, DigestCheck* check = nullptr);

// The sum of the uncompressed sizes of the archive's files, as its central directory records them: what an
// extraction will write.
Result<std::int64_t> unpackedSize(const std::filesystem::path& zipPath);

}  // namespace varnok

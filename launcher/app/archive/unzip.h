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

// The file one entry of an archive becomes: its path below the destination ("/"-form) and the lower-case
// hex SHA-256 its data must have (empty: any).
struct EntryTarget {
  std::string path;
  std::string sha256;
};

// Which entries an extraction writes, decided from their names before any byte is written, and what came
// of it.
struct EntrySelection {
  // Asked for each file entry with its name as a path: "/" and the backslash as separators, empty and "."
  // steps left out, ".." steps resolved. Nothing: the entry is not written. Not set: every file entry is
  // written under that path. With `select` set, folder entries are not written: a kept file's folders are
  // made for it.
  std::function<std::optional<EntryTarget>(std::string_view path)> select;

  // After the extraction, in entry order:
  struct Dropped {
    std::string name;     // as stored
    std::string problem;  // why Windows would read the name otherwise (windowsNameProblem), or why else it
                          // could not be written; empty when `select` declined it
  };
  std::vector<Dropped> dropped;         // file entries not written
  std::vector<std::string> written;     // target paths written whole, with the expected digest where one was
  std::vector<std::string> mismatched;  // target paths whose data had another digest: their files are removed
};

// Extracts the file entries of the ZIP file at `zipPath` into `destination`, overwriting existing files, on
// as many threads as the machine has cores: entries are taken in central-directory order and inflated side
// by side. Before anything is written, every name is read: one that climbs out of the archive's root stops
// the extraction with "zip-slip: <name>" and nothing is written. A name with a component Windows reads as
// another name (windowsNameProblem) is never written, nor a second entry for a path already taken (compared
// as Windows compares names, foldCase); both are listed in `selection->dropped`, like the entries `select`
// declines. A failure to open an entry or create its file, and data that fails the archive's CRC-32 check,
// stop the extraction: what earlier entries wrote stays, later ones are not begun (only when the data of an
// entry fails while it is copied may entries after it, already under way, be written). `onWritten` hears of
// every piece of file data written, from whichever thread wrote it.
Status unzipInto(const std::filesystem::path& zipPath, const std::filesystem::path& destination,
                 const std::function<void(std::size_t bytes)>& onWritten = {}, EntrySelection* selection = nullptr);

// The sum of the uncompressed sizes of the file entries an extraction with `selection` (its `select`)
// writes, as the archive's central directory records them.
Result<std::int64_t> unpackedSize(const std::filesystem::path& zipPath, const EntrySelection* selection = nullptr);

}  // namespace varnok

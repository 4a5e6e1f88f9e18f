#pragma once

// Large downloads survive restarts. The partial file is named after the digest it must end with, so a
// partial of another version is never continued; beside it a small record holds how many of its bytes were
// flushed to disk. The record is written only after the bytes it counts are on disk (every 8 MiB),
// so after a crash or a power cut the partial may be longer than the record says, never shorter in
// content: the next run trusts the recorded length only, cuts the rest off, re-hashes that prefix (the
// digest is taken while downloading) and asks the server for the rest.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnok {

// A process killed mid-download loses what came since the last record and what was still in the sockets'
// buffers (several megabytes on a fast line): 8 MiB keeps the two within 16 MiB, at a flush every 8 MiB.
inline constexpr std::int64_t kFlushRecordInterval = 8 * 1024 * 1024;

// True for 64 lower-case hex digits: only such a digest names a partial file.
bool isDigestName(std::string_view digest);

// Where a file that belongs beside the game folder lies: in the game folder's parent when that can be found,
// inside the game folder otherwise.
std::filesystem::path besideGameFolder(const std::filesystem::path& gameFolder, std::string_view name);

class FlushRecord {
 public:
  // `partial` is the partial file; the record is the same name with ".flushed" added.
  FlushRecord(std::filesystem::path partial, std::string digest);

  const std::filesystem::path& partial() const { return partial_; }

  // The length an earlier run flushed and recorded for this digest, with the partial cut back to it. 0 when
  // there is no usable record (none, another digest, a partial shorter than recorded): then neither file
  // is left.
  std::int64_t recover();
  // After the partial has grown to `length` bytes through `file`: once 8 MiB have come since the last
  // record, flushes them to disk and records the length.
  Status advance(std::FILE* file, std::int64_t length);
  // Flushes and records `length` now (a transfer that broke off, a new start at 0).
  Status record(std::FILE* file, std::int64_t length);
  // Removes the partial and its record.
  void remove();
  // Removes only the record, once the partial has been moved into place.
  void forget();

 private:
  std::filesystem::path partial_;
  std::filesystem::path recordPath_;
  std::string digest_;
  std::int64_t recorded_ = 0;
};

// Removes, in `folder`, partial files and their records named `prefix` + 64 hex digits + `suffix` whose
// digest is not `keep` (empty: none is kept): they belong to versions the manifest no longer wants.
void removeStalePartials(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix,
                         const std::vector<std::string>& keep);

}  // namespace varnok

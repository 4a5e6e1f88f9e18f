#pragma once

// Puts a changed large file together in order, as a plan says: stretches of whole chunks copied from the old
// file, fetched bytes and blocks found in the old file gathered into their chunk, and each such chunk passed
// on only once it is whole and matches the index's SHA-256. Fetched bytes arrive with their offset in the new
// file; the copies before them are made as they come, so the new file always grows from its start.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "delta/chunk_index.h"
#include "delta/delta_plan.h"

namespace varnok {

class DeltaAssembly {
 public:
  // Receives the new file's bytes in order, from the plan's start.
  using Output = std::function<Status(std::string_view data)>;

  // `name` is for the error texts; `onCopied` hears every block copied from the old file (nothing crosses the
  // network meanwhile, yet the download is not stalled).
  DeltaAssembly(const ChunkIndex& index, const DeltaPlan& plan, std::string name, Output output,
                std::function<void()> onCopied);

  Status open(const std::filesystem::path& oldFile);
  // Fetched bytes at `offset` of the new file. Bytes already in place are skipped (a server may merge ranges).
  Status take(std::int64_t offset, std::string_view data);
  // Fails unless everything up to `end` is in place or waits in its chunk: the end of a request's last range.
  Status reached(std::int64_t end);
  // Copies what is left after the last fetched stretch; fails unless every fetched stretch came.
  Status complete();

  // Why the assembly failed on the content (the old file, the ranges that came, a chunk that did not match
  // the index), when it did: the file is then better downloaded whole. Failures of the output are its own.
  const std::optional<std::string>& fault() const { return fault_; }

 private:
  Status copy(const Segment& segment);
  Status takeChecked(std::string_view data);
  Status put(std::string_view data);
  Status failOnContent(std::string reason);
  std::int64_t have() const { return built_ + static_cast<std::int64_t>(pending_.size()); }

  const ChunkIndex& index_;
  const DeltaPlan& plan_;
  const std::string name_;
  Output output_;
  std::function<void()> onCopied_;
  std::ifstream old_;
  std::vector<char> buffer_;
  std::size_t cursor_ = 0;               // the first segment not yet wholly in place
  std::int64_t built_ = 0;               // bytes of the new file passed on
  std::string pending_;                  // bytes of the changed chunk being put together
  const IndexedChunk* chunk_ = nullptr;  // that chunk
  std::optional<std::string> fault_;
};

}  // namespace varnok

#pragma once

// The sink that writes a download's bytes to a file: a partial that grows beside where the file will
// lie, and goes into its place only once its checks have passed.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "transfer/partial_file.h"
#include "transfer/transfer.h"

namespace varnok {

class EventSink;

class FileSink : public ByteSink {
 public:
  // What failed, when the sink refused: each route words it its own way.
  enum class Step { folder, open, replay, write, place };

  // A partial that lives as long as the sink: the attempts of one call go on from what it holds, nothing
  // of it outlives the call's record. `shell` hears of the "resuming" stage while a partial is read back.
  FileSink(std::filesystem::path partial, EventSink* shell);
  // A partial named after the digest the file must end with, beside a flush record, so that a download cut
  // short by a restart, a crash or a power cut goes on from what was recorded.
  FileSink(std::filesystem::path partial, std::string digest, EventSink* shell);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // With a flush record: takes up what an earlier call recorded (the partial cut back to it) and returns
  // its length; 0 when there is none.
  std::int64_t recover();

  std::int64_t resumeAt() const override { return length_; }
  Status begin(std::int64_t offset, const Replay& replay) override;
  Status write(std::string_view data) override;
  Status settle() override;

  // Bytes in the partial, those still buffered included.
  std::int64_t length() const { return length_; }
  const std::filesystem::path& partial() const { return path_; }
  std::optional<Step> failedStep() const { return failed_; }

  // Closes the partial, everything written on disk. After the checks: either the partial is moved into
  // `target`'s place (its folder made first; on another volume it is copied beside the target first), or
  // the caller reads it where it lies and removes it.
  Status close();
  Status place(const std::filesystem::path& target);
  // Removes the partial and its record.
  void remove();

 private:
  Status flush();
  Status refuse(Step step, Error error);

  std::filesystem::path path_;
  std::optional<FlushRecord> record_;
  EventSink* shell_;
  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
  std::size_t buffered_ = 0;
  std::int64_t length_ = 0;
  std::optional<Step> failed_;
};

}  // namespace varnok

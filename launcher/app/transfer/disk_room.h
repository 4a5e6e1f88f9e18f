#pragma once

// Room on the disk, counted before a download starts: what the download will have written at its fullest,
// added up by volume, against what is free there. A download that does not fit stops before its first byte
// is fetched, rather than on the write that finds the disk full an hour later; one that still meets a full
// disk (filled meanwhile from outside) is told apart by the same count made again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"
#include "service/update_service.h"

namespace varnok {

// The error report context of a download refused for want of room.
inline constexpr const char* kNoRoomContext = "disk_space";

// A size as the player reads it, in ГБ from 1 GiB on and in МБ below, to a tenth with a decimal comma
// ("3,2 ГБ", "512 МБ"), rounded up or down.
std::string roomAmountText(std::int64_t bytes, bool roundUp);

// "Недостаточно места на диске: нужно 3,2 ГБ, свободно 1,1 ГБ": what is needed rounded up, what is free
// rounded down, so the two never read the same.
std::string noRoomText(std::int64_t need, std::uint64_t free);

class DiskRoom {
 public:
  using Query = std::function<Result<platform::VolumeRoom>(const std::filesystem::path& folder)>;

  // What a file of `size` bytes takes on disk: whole allocation units of 4 KiB (NTFS's and ext4's default).
  static std::int64_t allocated(std::int64_t size);
  // The bytes of what stands at `path`: 0 when nothing does.
  static std::int64_t onDisk(const std::filesystem::path& path);

  // `bytes` more will stand in `folder` at the download's fullest (negative: that much will have gone).
  void add(const std::filesystem::path& folder, std::int64_t bytes);
  // A file that will be written at `path` to `size` bytes: what already stands there (a partial an earlier
  // call left) is there already.
  void file(const std::filesystem::path& path, std::int64_t size);
  // What stands at `path` will have gone: a file, or a folder with everything in it (links are not followed).
  void freed(const std::filesystem::path& path);

  // Fails with noRoomText for the first volume (in the order they were named) where more is needed than is
  // free. A folder not made yet counts as the volume of the nearest folder above it that is there. A volume
  // the system tells nothing about is let through (said in the log): the writes will tell.
  Status check(const Query& query = platform::volumeRoom) const;

 private:
  std::vector<std::pair<std::filesystem::path, std::int64_t>> needs_;
};

// A download that does not fit: said in the log, reported once (kNoRoomContext; `cause`, when a write met
// the full disk, that write's error), and failed with `noRoom` (noRoomText).
std::unexpected<Error> refuseForRoom(const Error& noRoom, const ErrorReporter& report, const Error* cause = nullptr);

// Checks `room`; when it does not fit, refuseForRoom.
Status ensureRoom(const DiskRoom& room, const ErrorReporter& report, const Error* cause = nullptr);

}  // namespace varnok

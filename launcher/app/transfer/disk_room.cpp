#include "transfer/disk_room.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "base/text_path.h"
#include "common/files.h"
#include "log/log.h"

namespace varnok {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kAllocationUnit = 4096;
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// The folder itself when it is there, else the nearest one above it that is.
fs::path standingFolder(fs::path folder) {
  while (!pathStatus(folder).exists()) {
    fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) break;
    folder = std::move(parent);
  }
  return folder;
}

}  // namespace

std::string roomAmountText(std::int64_t bytes, bool roundUp) {
  const std::int64_t unit = bytes >= kGiB ? kGiB : kMiB;
  const std::int64_t tenths = (std::max<std::int64_t>(bytes, 0) * 10 + (roundUp ? unit - 1 : 0)) / unit;
  const char* name = unit == kGiB ? "ГБ" : "МБ";
  if (tenths % 10 == 0) return fmt::format("{} {}", tenths / 10, name);
  return fmt::format("{},{} {}", tenths / 10, tenths % 10, name);
}

std::string noRoomText(std::int64_t need, std::uint64_t free) {
  return fmt::format("Недостаточно места на диске: нужно {}, свободно {}", roomAmountText(need, true),
                     roomAmountText(static_cast<std::int64_t>(std::min<std::uint64_t>(free, INT64_MAX / 16)), false));
}

std::int64_t DiskRoom::allocated(std::int64_t size) {
  if (size <= 0) return 0;
  return (size + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
}

std::int64_t DiskRoom::onDisk(const fs::path& path) {
  PathStatus status = pathStatus(path);
  return status.exists() && !status.isDir ? static_cast<std::int64_t>(status.size) : 0;
}

void DiskRoom::add(const fs::path& folder, std::int64_t bytes) { needs_.emplace_back(folder, bytes); }

void DiskRoom::file(const fs::path& path, std::int64_t size) {
  add(path.parent_path(), allocated(size) - allocated(std::min(onDisk(path), size)));
}

namespace {

// The allocation units of every file below `folder`.
std::int64_t treeBytes(const fs::path& folder) {
  std::int64_t bytes = 0;
  auto entries = folderEntries(folder);
  if (!entries) return 0;
  for (const FolderEntry& entry : *entries) {
    if (entry.kind == platform::EntryKind::folder) bytes += treeBytes(entry.path);
    if (entry.kind == platform::EntryKind::file) bytes += DiskRoom::allocated(DiskRoom::onDisk(entry.path));
  }
  return bytes;
}

}  // namespace

void DiskRoom::freed(const fs::path& path) {
  std::error_code ignored;
  const bool folder = platform::entryKind(path, ignored) == platform::EntryKind::folder;
  add(path.parent_path(), -(folder ? treeBytes(path) : allocated(onDisk(path))));
}

Status DiskRoom::check(const Query& query) const {
  struct Volume {
    std::int64_t need = 0;
    std::uint64_t free = 0;
    std::size_t order = 0;
  };
  std::map<std::string, Volume> volumes;
  std::map<fs::path, std::string> volumeOf;  // each folder asked once
  for (const auto& [folder, bytes] : needs_) {
    auto known = volumeOf.find(folder);
    if (known == volumeOf.end()) {
      const fs::path standing = standingFolder(folder);
      auto room = query(standing);
      if (!room) {
        logf("⚠️ Свободное место не проверено: {}", room.error().text());
        known = volumeOf.emplace(folder, std::string()).first;
      } else {
        known = volumeOf.emplace(folder, room->volume).first;
        auto [volume, added] = volumes.try_emplace(room->volume);
        if (added) volume->second = Volume{0, room->free, volumes.size()};
      }
    }
    if (!known->second.empty()) volumes[known->second].need += bytes;
  }
  const Volume* shortest = nullptr;
  for (const auto& [name, volume] : volumes)
    if (volume.need > 0 && static_cast<std::uint64_t>(volume.need) > volume.free &&
        (!shortest || volume.order < shortest->order))
      shortest = &volume;
  if (shortest) return fail(noRoomText(shortest->need, shortest->free));
  return {};
}

std::unexpected<Error> refuseForRoom(const Error& noRoom, const ErrorReporter& report, const Error* cause) {
  logf("⚠️ {}", noRoom.text());
  if (report) report(kNoRoomContext, noRoom.text(), cause);
  return fail(noRoom);
}

Status ensureRoom(const DiskRoom& room, const ErrorReporter& report, const Error* cause) {
  if (Status fits = room.check(); !fits) return refuseForRoom(fits.error(), report, cause);
  return {};
}

}  // namespace varnok

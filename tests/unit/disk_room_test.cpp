#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page/records.h"
#include "support/fake_platform.h"
#include "transfer/disk_room.h"
#include "update/files_room.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

TEST(DiskRoomText, AmountsReadInGigabytesOrMegabytesToATenth) {
  struct Case {
    std::int64_t bytes;
    bool up;
    std::string text;
  };
  const Case cases[] = {
      {kGiB * 32 / 10 + 1, true, "3,3 ГБ"},  // a need is never shown smaller than it is
      {kGiB * 32 / 10 + 1, false, "3,2 ГБ"},
      {2 * kGiB, true, "2 ГБ"},
      {kGiB - 1, false, "1023,9 МБ"},  // below a gigabyte, in megabytes
      {kGiB - 1, true, "1024 МБ"},
      {5 * kMiB + 1, true, "5,1 МБ"},
      {5 * kMiB, false, "5 МБ"},
      {1, true, "0,1 МБ"},
      {0, false, "0 МБ"},
  };
  for (const Case& c : cases) EXPECT_EQ(roomAmountText(c.bytes, c.up), c.text) << c.bytes << (c.up ? " up" : " down");
  EXPECT_EQ(noRoomText(kGiB * 32 / 10, kGiB * 11 / 10 + 1),
            "Недостаточно места на диске: нужно 3,2 ГБ, свободно 1,1 ГБ");
}

// Two volumes: what lies under `second` is on one, everything else on the other, each with its own free space.
struct TwoVolumes {
  fs::path second;
  std::uint64_t firstFree = 0, secondFree = 0;
  DiskRoom::Query query() const {
    return [this](const fs::path& folder) -> Result<platform::VolumeRoom> {
      const bool onSecond = folder.string().starts_with(second.string());
      return platform::VolumeRoom{onSecond ? "second" : "first", onSecond ? secondFree : firstFree};
    };
  }
};

TEST(DiskRoom, NeedsAddUpByVolumeAgainstEachVolumesFreeSpace) {
  testing::TempDir dir;
  writeFile(dir / "game" / "held.part", std::string(3000, 'x'));  // one allocation unit already there
  fs::create_directories(dir / "other");
  TwoVolumes volumes{dir / "other"};
  DiskRoom room;
  room.file(dir / "game" / "held.part", 10000);         // 3 units, 1 there
  room.add(dir / "game" / "not made yet" / "a", 4096);  // a folder not made counts as the one above it
  writeFile(dir / "other" / "left" / "a", std::string(100, 'a'));  // a folder that goes: 1 unit and 2 below it
  writeFile(dir / "other" / "left" / "below" / "b", std::string(5000, 'b'));
  room.file(dir / "other" / "archive", 16384);
  room.freed(dir / "other" / "left");
  struct Case {
    std::uint64_t firstFree, secondFree;
    std::string error;  // empty: fits
  };
  const Case cases[] = {
      {3 * 4096, 4096, ""},  // exactly enough on both
      {3 * 4096 - 1, 4096, noRoomText(3 * 4096, 3 * 4096 - 1)},
      {3 * 4096, 4095, noRoomText(4096, 4095)},
      {0, 0, noRoomText(3 * 4096, 0)},  // the first volume named is the one told
  };
  for (const Case& c : cases) {
    volumes.firstFree = c.firstFree;
    volumes.secondFree = c.secondFree;
    Status fits = room.check(volumes.query());
    EXPECT_EQ(fits ? std::string() : fits.error().text(), c.error) << c.firstFree << " " << c.secondFree;
  }
  // A volume the system tells nothing about: the writes will tell.
  EXPECT_TRUE(room.check([](const fs::path&) -> Result<platform::VolumeRoom> { return fail("no answer"); }));
}

// The per-file route: every file's new bytes, less the old files they replace, save the largest `lanes` of
// those, which may all still stand beside their new versions at the fullest.
TEST(DiskRoom, FilesReplacingOldOnesNeedTheirNewBytesLessWhatGoes) {
  testing::TempDir dir;
  const fs::path game = dir / "game";
  writeFile(game / "big.dat", std::string(40960, 'o'));
  writeFile(game / "small.dat", std::string(20480, 'o'));
  writeFile(game / "small.dat.varnok-part", std::string(8192, 'p'));  // a partial an earlier run left
  const ClientFileInfo files[] = {{"big.dat", std::string(64, 'a'), 40960},
                                  {"small.dat", std::string(64, 'b'), 20480},
                                  {"new.dat", std::string(64, 'c'), 4096}};
  std::vector<const ClientFileInfo*> list;
  for (const ClientFileInfo& file : files) list.push_back(&file);
  struct Case {
    int lanes;
    std::int64_t need;
  };
  // New bytes 40960 + 20480 + 4096, the partial's 8192 there already: 57344; with one lane small.dat goes.
  const Case cases[] = {{1, 57344 - 20480}, {2, 57344}, {6, 57344}};
  for (const Case& c : cases) {
    DiskRoom room = filesRoom(game, list, c.lanes);
    auto freeSpace = [](std::uint64_t free) {
      return [free](const fs::path&) -> Result<platform::VolumeRoom> { return platform::VolumeRoom{"one", free}; };
    };
    EXPECT_TRUE(room.check(freeSpace(static_cast<std::uint64_t>(c.need)))) << c.lanes;
    EXPECT_FALSE(room.check(freeSpace(static_cast<std::uint64_t>(c.need - 1)))) << c.lanes;
  }
}

}  // namespace
}  // namespace varnok

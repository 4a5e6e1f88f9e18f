// The folder of what runs with administrator rights, in the development build: taken only when it is a real
// folder of this process's own user that nobody else may write; anything else in its place is replaced,
// never used or followed. Each step works in a new folder inside it, gone when the step ends.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/job_folder.h"
#include "platform/linux/linux_platform.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

TEST(AdminOnlyFolder, OnlyARealFolderOfOurOwnThatNobodyElseWritesIsTaken) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> plant;
    bool kept;       // what was there is still there
    bool needsRoot;  // giving a folder to someone else takes root
  };
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, false, false},
      {"ours", [](const fs::path& f, const fs::path&) { writeFile(f / "left.txt", "ours"); }, true, false},
      {"a link to another folder",
       [](const fs::path& f, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, f); }, false, false},
      {"a link to nothing", [](const fs::path& f, const fs::path&) { fs::create_symlink("/nonexistent", f); }, false,
       false},
      {"a file", [](const fs::path& f, const fs::path&) { writeFile(f, "not a folder"); }, false, false},
      {"writable by others",
       [](const fs::path& f, const fs::path&) {
         writeFile(f / "planted.exe", "x");
         fs::permissions(f, fs::perms(0777));
       },
       false, false},
      {"someone else's",
       [](const fs::path& f, const fs::path&) {
         writeFile(f / "planted.exe", "x");
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // tested where the suite runs as root (CI)
    testing::TempDir dir, elsewhere;
    writeFile(elsewhere / "keep.txt", "someone else's");
    const fs::path folder = dir / "var" / "lib" / "varnok" / "jobs";
    fs::create_directories(folder.parent_path());
    c.plant(folder, elsewhere.path());
    const bool wasThere = fs::exists(fs::symlink_status(folder));

    platform::linux_impl::LinuxFolders folders(folder);
    auto taken = folders.adminOnlyFolder();
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(*taken, folder);
    struct stat found {};
    ASSERT_EQ(::lstat(folder.c_str(), &found), 0);
    EXPECT_TRUE(S_ISDIR(found.st_mode));
    EXPECT_EQ(found.st_uid, ::geteuid());
    if (c.kept)
      EXPECT_EQ(found.st_mode & 022, 0u);
    else
      EXPECT_EQ(found.st_mode & 0777, 0755u);
    EXPECT_EQ(fs::exists(folder / "left.txt"), c.kept && wasThere);
    EXPECT_FALSE(fs::exists(folder / "planted.exe"));
    EXPECT_EQ(readFile(elsewhere / "keep.txt"), "someone else's");
  }
}

TEST(AdminOnlyFolder, EachStepGetsANewFolderRemovedWhenItEnds) {
  testing::TempDir dir;
  platform::linux_impl::LinuxFolders folders(dir / "jobs");
  auto first = JobFolder::make(folders);
  auto second = JobFolder::make(folders);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  const fs::path a = (*first)->path(), b = (*second)->path();
  EXPECT_NE(a, b);
  for (const fs::path& job : {a, b}) {
    EXPECT_EQ(job.parent_path(), dir / "jobs");
    EXPECT_TRUE(fs::is_directory(job / "temp"));
  }
  writeFile((*first)->temp() / "installer.tmp", "x");
  fs::create_directory_symlink(dir.path(), a / "linked");
  writeFile(dir / "keep.txt", "kept");
  first->reset();
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_EQ(readFile(dir / "keep.txt"), "kept");
}

}  // namespace
}  // namespace varnok

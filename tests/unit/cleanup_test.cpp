#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/app.h"
#include "settings/settings.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class Cleanup : public ::testing::Test {
 protected:
  testing::FakePlatform fake;
  testing::LogCapture log;
  App app{fake.platform};
  fs::path game = fake.dir / "game";

  void SetUp() override { fs::create_directories(game); }

  void put(std::initializer_list<const char*> paths) {
    for (const char* p : paths) writeFile(game / p, p);
  }
  // Marks the folder as an installation of ours, as a first check of an empty folder leaves it.
  void ownFolder() { ASSERT_TRUE(app.CleanupFiles(game.string(), list({"any"}))); }

  static std::vector<ClientFileInfo> list(std::initializer_list<const char*> paths) {
    std::vector<ClientFileInfo> files;
    for (const char* p : paths) files.push_back({p, "", 1});
    return files;
  }

  // Every file (links included) and every folder below the game folder, "/"-form, folders with a "/".
  std::set<std::string> onDisk() const {
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(game); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().lexically_relative(game).generic_string();
      if (rel == ".varnok-client") continue;
      found.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
    }
    return found;
  }
};

TEST_F(Cleanup, RemovesWhatTheManifestDoesNotListOutsideTheProtectedFolders) {
  ownFolder();
  put({"Multi Theft Auto.exe", "MTA/core.dll", "MTA/x.dll", "backup.zip", "old/gone.dll", "player notes.txt",
       "MTA/config/stray.xml", "MTA/dumps/private/x", "mods/deathmatch/resources/a/b", "mta/config/stray.xml",
       "MTA/logs/a.txt", "mta/logs/a.txt", "MTA/b.dll"});
  fs::permissions(game / "backup.zip", fs::perms::owner_read, fs::perm_options::replace);  // read-only

  // Listed with other letter case (mta/x.dll) is not listed; backslashes match like "/". The folders
  // mta/config and mta/logs are emptied, and so go in the same run.
  auto done = app.CleanupFiles(game.string(), list({"Multi Theft Auto.exe", "MTA\\core.dll", "mta/x.dll", "MTA/b.dll"}));
  ASSERT_TRUE(done) << done.error().text();

  EXPECT_EQ(onDisk(), (std::set<std::string>{"MTA/", "MTA/b.dll", "MTA/config/", "MTA/config/stray.xml",
                                              "MTA/core.dll", "MTA/dumps/", "MTA/dumps/private/",
                                              "MTA/dumps/private/x", "MTA/logs/", "MTA/logs/a.txt",
                                              "Multi Theft Auto.exe", "mods/", "mods/deathmatch/",
                                              "mods/deathmatch/resources/", "mods/deathmatch/resources/a/",
                                              "mods/deathmatch/resources/a/b", "mta/"}));
  for (const char* gone : {"MTA/x.dll", "backup.zip", "old/gone.dll", "player notes.txt", "mta/config/stray.xml"})
    EXPECT_TRUE(log.contains("Удаляю лишний файл: " + (game / gone).string())) << gone;
}

TEST_F(Cleanup, RemovesOneLevelOfEmptyFoldersPerRunAndNeverAProtectedOne) {
  ownFolder();
  put({"keep.dll"});
  fs::create_directories(game / "a/b/c");
  fs::create_directories(game / "MTA/logs");
  fs::create_directories(game / "MTA/cef/cache");

  std::vector<std::set<std::string>> seen;
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(app.CleanupFiles(game.string(), list({"keep.dll"})));
    seen.push_back(onDisk());
  }
  std::set<std::string> protectedOnes{"MTA/", "MTA/logs/", "MTA/cef/", "MTA/cef/cache/", "keep.dll"};
  auto with = [&](std::initializer_list<const char*> more) {
    auto s = protectedOnes;
    s.insert(more.begin(), more.end());
    return s;
  };
  EXPECT_EQ(seen[0], with({"a/", "a/b/"}));
  EXPECT_EQ(seen[1], with({"a/"}));
  EXPECT_EQ(seen[2], with({}));
}

TEST_F(Cleanup, LinksAreRemovedAsEntriesAndNeverFollowed) {
  ownFolder();
  testing::TempDir outside;
  writeFile(outside / "precious.txt", "mine");
  fs::create_directory_symlink(outside.path(), game / "linked-folder");
  fs::create_symlink(outside / "precious.txt", game / "linked-file");

  ASSERT_TRUE(app.CleanupFiles(game.string(), list({"x"})));
  EXPECT_EQ(onDisk(), std::set<std::string>{});
  EXPECT_EQ(readFile(outside / "precious.txt"), "mine");
}

TEST_F(Cleanup, AFileThatCannotBeRemovedIsLoggedAndTheRestGoesOn) {
  ownFolder();
  put({"a-locked.dll", "b-stray.dll"});
  // An immutable file stands for one held open by another program: nobody can remove it.
  int fd = ::open((game / "a-locked.dll").c_str(), O_RDONLY);
  int flags = FS_IMMUTABLE_FL;
  bool locked = fd >= 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (!locked) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "this file system cannot lock a file";
  }

  auto done = app.CleanupFiles(game.string(), list({"x"}));
  flags = 0;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);

  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(onDisk(), std::set<std::string>{"a-locked.dll"});
  EXPECT_TRUE(log.contains("Не удалось удалить " + (game / "a-locked.dll").string() + ": "));
}

TEST_F(Cleanup, EmptyListAndMissingFolder) {
  ownFolder();
  put({"anything.txt"});
  ASSERT_TRUE(app.CleanupFiles(game.string(), {}));
  EXPECT_EQ(onDisk(), std::set<std::string>{"anything.txt"});
  EXPECT_TRUE(log.contains("CleanupFiles: манифест пустой, очистка не требуется"));

  auto missing = app.CleanupFiles((fake.dir / "nowhere").string(), list({"a"}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("nowhere"), std::string::npos);
}

// The game folder is whatever the player picked. A folder that also holds the player's own files is never
// cleaned, and stays so after the client is installed into it.
TEST_F(Cleanup, AFolderHoldingThePlayersOwnFilesLosesNone) {
  put({"Documents/thesis.docx", "photo.jpg", "MTA/core.dll"});
  fs::create_directories(game / "empty folder");
  auto before = onDisk();

  for (int run = 0; run < 2; ++run) {
    auto refused = app.CleanupFiles(game.string(), list({"MTA/core.dll"}));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("очистка пропущена"), std::string::npos) << refused.error().text();
    EXPECT_EQ(onDisk(), before);
  }
  EXPECT_FALSE(log.contains("Удаляю лишний файл"));
  EXPECT_FALSE(fs::exists(game / ".varnok-client"));
}

// A folder that holds nothing but the client (or nothing at all) becomes the client's folder; the mark
// outlives the launcher, and from then on the folder is cleaned like any client folder.
TEST_F(Cleanup, AFolderHoldingOnlyTheClientBecomesTheClients) {
  put({"MTA/core.dll", "MTA/logs/old.log"});
  ASSERT_TRUE(app.CleanupFiles(game.string(), list({"MTA/core.dll"})));
  EXPECT_TRUE(fs::exists(game / ".varnok-client"));

  App restarted{fake.platform};
  put({"MTA/stale.dll"});
  ASSERT_TRUE(restarted.CleanupFiles(game.string(), list({"MTA/core.dll"})));
  EXPECT_EQ(onDisk(), (std::set<std::string>{"MTA/", "MTA/core.dll", "MTA/logs/", "MTA/logs/old.log"}));
  EXPECT_TRUE(fs::exists(game / ".varnok-client"));
}

TEST_F(Cleanup, ResetRemovesTheInstallOnceFiles) {
  writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));
  put({"MTA/coreconfig.xml", "MTA/serviceconfig.xml", "MTA/core.dll"});
  ASSERT_TRUE(app.ResetInstallOnceFiles());
  EXPECT_EQ(onDisk(), (std::set<std::string>{"MTA/", "MTA/core.dll"}));

  ASSERT_TRUE(app.ResetInstallOnceFiles());  // nothing left to remove: still fine, and quiet
  EXPECT_FALSE(log.contains("reset install-once"));

  fs::remove(launcherDataFolder(fake.folders) / "launcher_config.json");
  auto noFolder = app.ResetInstallOnceFiles();
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().text(), app.GetGameFolder().error().text());
}

}  // namespace
}  // namespace varnok

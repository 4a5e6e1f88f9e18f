// What a launcher run as root for a player (through sudo or pkexec) does in the player's name: the links it
// opens open as the player, and what it hands to the player is never a link's target.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/linux/linux_platform.h"
#include "support/fake_platform.h"
#include "support/run_as_player.h"

namespace varnok::testing {
namespace {

namespace fs = std::filesystem;

// Waits up to ten seconds for `path` to hold a whole line.
std::string lineIn(const fs::path& path) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(path)) {
      std::string text = readFile(path);
      if (text.ends_with("\n")) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fs::exists(path) ? readFile(path) : std::string();
}

class RunAsPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a program as another user";
  }
  TempDir dir;
};

// The desktop's handler starts through GIO's own command as the player: a stand-in "gio" on the search path
// records the user it runs as and its arguments.
TEST_F(RunAsPlayerTest, LinksOpenAsThePlayer) {
  fs::path bin = dir / "bin";
  fs::path record = dir / "records" / "gio.record";
  fs::create_directories(bin);
  fs::create_directories(record.parent_path());
  writeFile(bin / "gio", "#!/bin/sh\necho \"$(id -u) $(id -g) $*\" > \"" + record.string() + ".tmp\" && mv \"" +
                             record.string() + ".tmp\" \"" + record.string() + "\"\n");
  fs::permissions(bin / "gio", fs::perms(0755));
  giveToTestUser(record.parent_path());
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  WhoAsked asked("SUDO_UID", std::to_string(testUser().pw_uid));

  platform::linux_impl::LinuxDesktop desktop;
  const std::string user = std::to_string(testUser().pw_uid) + " " + std::to_string(testUser().pw_gid);
  struct Case {
    std::function<Status()> open;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {[&] { return desktop.openUrl("https://example.org/a?b=c"); }, user + " open https://example.org/a?b=c\n"},
      {[&] { return desktop.openFolder(dir / "records"); }, user + " open file://" + (dir / "records").string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    ASSERT_TRUE(c.open());
    EXPECT_EQ(lineIn(record), c.recorded);
    fs::remove(record);
  }
  {
    WhoAsked unknown("SUDO_UID", "nobody");
    auto refused = desktop.openUrl("https://example.org/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "https://example.org/ не открыт: SUDO_UID=«nobody» — не номер пользователя, от имени которого запускать");
  }
  ::setenv("PATH", path.c_str(), 1);
}

// The token's folder and file become the player's; a link in the place of either is refused, and what it
// points to keeps its owner.
TEST_F(RunAsPlayerTest, OnlyWhatTheLauncherMadeIsHandedToThePlayer) {
  WhoAsked asked("SUDO_UID", std::to_string(testUser().pw_uid));
  fs::path roots = dir / "roots";
  writeFile(roots / "secret", "root's");
  auto owner = [](const fs::path& path) {
    struct stat found {};
    EXPECT_EQ(::lstat(path.c_str(), &found), 0) << path;
    return found.st_uid;
  };

  fs::path auth = dir / "auth";
  writeFile(auth / "varnok_token.txt", "tok");
  ASSERT_TRUE(platform::handToPlayer(auth, "varnok_token.txt"));
  EXPECT_EQ(owner(auth), testUser().pw_uid);
  EXPECT_EQ(owner(auth / "varnok_token.txt"), testUser().pw_uid);

  fs::path linkedFile = dir / "linked-file";
  fs::create_directories(linkedFile);
  fs::create_symlink(roots / "secret", linkedFile / "varnok_token.txt");
  fs::path linkedFolder = dir / "linked-folder";
  fs::create_directory_symlink(roots, linkedFolder);
  struct Case {
    fs::path folder;
    std::string error;
  };
  const std::vector<Case> cases = {
      {linkedFile, "open " + (linkedFile / "varnok_token.txt").string() + ": Too many levels of symbolic links"},
      {linkedFolder, "open " + linkedFolder.string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto given = platform::handToPlayer(c.folder, c.folder == linkedFile ? "varnok_token.txt" : "secret");
    ASSERT_FALSE(given);
    EXPECT_EQ(given.error().text(), c.error);
    EXPECT_EQ(owner(roots), 0u);
    EXPECT_EQ(owner(roots / "secret"), 0u);
  }
}

}  // namespace
}  // namespace varnok::testing

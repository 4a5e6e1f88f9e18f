/*
 * Pins the path rules of the client update: which paths count as runtime files, install-once files
 * or protected folders, and how a manifest path becomes a path below the game folder. Slash and
 * backslash separate alike throughout, while letter case is ignored by the first two matchers and
 * counts for the third.
 */
#include "update/client_paths.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

TEST(ClientPaths, RuntimeFilesAreMatchedWithoutRegardToCaseOrSeparator) {
  struct Case {
    const char* path;
    bool runtime;
  } cases[] = {
      {"MTA/config/coreconfig.xml", true}, {"mta\\logs\\y.txt", true},      {"MTA/CEF/Cache/x", true},
      {"mods/deathmatch/priv/a", true},    {"MODS\\DEATHMATCH\\DUMPS\\d", true},
      {"MTA/config", false},                // the folder itself is no entry below it
      {"MTA/configs/x", false},            {"mta/cef/x", false},            {"mods/deathmatch/resources/a.lua", false},
      {"MTA/coreconfig.xml", false},       {"x/MTA/logs/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRuntimeMTAFile(c.path), c.runtime) << c.path;
}

TEST(ClientPaths, InstallOnceFilesAreMatchedWithoutRegardToCaseOrSeparator) {
  EXPECT_TRUE(isInstallOnceFile("MTA/coreconfig.xml"));
  EXPECT_TRUE(isInstallOnceFile("mta\\ServiceConfig.XML"));
  // The whole path has to match: the same file name one folder deeper, or at the top, is not
  // install-once.
  EXPECT_FALSE(isInstallOnceFile("MTA/config/coreconfig.xml"));
  EXPECT_FALSE(isInstallOnceFile("coreconfig.xml"));
}

// Unlike with the runtime matcher, the folder itself matches too (MTA/logs), while MTA/logsx
// shares only its first letters and does not.
TEST(ClientPaths, ProtectedFoldersAreMatchedWithCase) {
  struct Case {
    const char* path;
    bool isProtected;
  } cases[] = {
      {"MTA/logs", true},       {"MTA/logs/a.txt", true},      {"MTA\\logs\\a.txt", true},
      {"MTA/dumps/private/x", true}, {"mods/deathmatch/resources/a/b", true},
      {"mta/logs/a.txt", false}, {"MTA/logsx/a", false},       {"MTA/log", false},
      {"Mods/deathmatch/resources/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isProtectedRuntimePath(c.path), c.isProtected) << c.path;
}

TEST(ClientPaths, ManifestPathsStayInsideTheGameFolder) {
  std::filesystem::path game = "/games/varnok";
  EXPECT_EQ(*clientFilePath(game, "MTA\\a b\\c.dll"), "/games/varnok/MTA/a b/c.dll");
  // Two dots inside a longer name are part of that name, not a step up.
  EXPECT_EQ(*clientFilePath(game, "x..y/..z"), "/games/varnok/x..y/..z");
  // Where the path would end does not matter: a/.. leads back to the game folder and is still
  // refused.
  for (const char* path : {"../outside.txt", "MTA/../../x", "MTA\\..\\..\\x", "/etc/passwd", "\\x", "C:\\Windows\\x", "",
                           "a/..", "C:x", "Z:/x", "MTA/a.dll:stream", "MTA/c:"}) {
    auto refused = clientFilePath(game, path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text(), "недопустимый путь файла " + std::string(path));
  }
}

}  // namespace
}  // namespace varnok

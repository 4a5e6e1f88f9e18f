#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "app/app.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Every file and folder under `root`: relative path -> content ("/" for a folder).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out[entry.path().lexically_relative(root).generic_string()] =
        entry.is_directory() ? "/" : readFile(entry.path());
  return out;
}

class MirrorTest : public ::testing::Test {
 protected:
  testing::FakePlatform fake;
  App app{fake.platform};
  fs::path game = fake.dir / "game";
  fs::path mirror = fake.folders.programDataRoot();
};

TEST_F(MirrorTest, MirrorsCoreFilesAndFoldersByTheirRules) {
  writeFile(game / "Multi Theft Auto.exe", "mta");
  writeFile(game / "gta_sa.exe", "gta");
  writeFile(game / "ogg.dll", "ogg");
  writeFile(game / "readme.txt", "not a core file");
  writeFile(game / "MTA" / "core.dll", "core");
  writeFile(game / "MTA" / "unins000.exe", "u");
  writeFile(game / "MTA" / "UNINS000.DAT", "u");
  writeFile(game / "MTA" / "CEF.LOG", "l");
  writeFile(game / "MTA" / "crash.dmp", "d");
  writeFile(game / "MTA" / "notes.log.txt", "kept");
  writeFile(game / "MTA" / "data" / "fonts" / "a.ttf", "font");
  writeFile(game / "MTA" / "locale" / "ru" / "client.po", "po");
  writeFile(game / "MTA" / "cef" / "cef.pak", "pak");
  writeFile(game / "MTA" / "cef" / "cache" / "index", "private");
  writeFile(game / "MTA" / "cef" / "Cache" / "x", "other case");
  writeFile(game / "MTA" / "cef" / "cachefile", "not under cache");
  writeFile(game / "data" / "top.dat", "shadowed by MTA/data");
  writeFile(game / "skins" / "s.txd", "skin");

  testing::LogCapture log;
  ASSERT_TRUE(app.EnsureProgramDataCore(game.string()));
  EXPECT_EQ(tree(mirror), (std::map<std::string, std::string>{
                              {"Multi Theft Auto.exe", "mta"},
                              {"gta_sa.exe", "gta"},
                              {"ogg.dll", "ogg"},
                              {"core.dll", "core"},
                              {"notes.log.txt", "kept"},
                              {"data", "/"},
                              {"data/fonts", "/"},
                              {"data/fonts/a.ttf", "font"},
                              {"locale", "/"},
                              {"locale/ru", "/"},
                              {"locale/ru/client.po", "po"},
                              {"cef", "/"},
                              {"cef/cef.pak", "pak"},
                              {"cef/Cache", "/"},
                              {"cef/Cache/x", "other case"},
                              {"cef/cachefile", "not under cache"},
                              {"cef/cache", "/"},
                              {"skins", "/"},
                              {"skins/s.txd", "skin"},
                              {"logs", "/"},
                              {"dumps", "/"},
                              {"dumps/private", "/"},
                          }));
  EXPECT_TRUE(
      log.contains("skip root/eax.dll: stat " + (game / "eax.dll").string() + ": No such file or directory"))
      << log.text();
  EXPECT_TRUE(log.contains("skip root/vorbisFile.dll: "));
  EXPECT_TRUE(log.contains("✅ ProgramData core обновлён"));
}

TEST_F(MirrorTest, LaterCallsRepairOnlyWhatDiffersInLength) {
  writeFile(game / "gta_sa.exe", "0123456789");
  writeFile(game / "MTA" / "config" / "coreconfig.xml", "<config/>");
  writeFile(game / "data" / "a.dat", "a");  // no MTA/data: the top-level data seeds the mirror once
  ASSERT_TRUE(app.EnsureProgramDataCore(game.string()));
  ASSERT_EQ(readFile(mirror / "data" / "a.dat"), "a");

  // A second call writes nothing: stamp the mirror with an old time and see it kept.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& entry : fs::recursive_directory_iterator(mirror))
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), old);
  ASSERT_TRUE(app.EnsureProgramDataCore(game.string()));
  for (const auto& entry : fs::recursive_directory_iterator(mirror)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(fs::last_write_time(entry.path()), old) << entry.path();
  }

  writeFile(game / "gta_sa.exe", "abcdefghij");              // same length: left alone
  writeFile(mirror / "config" / "coreconfig.xml", "<conf");  // cut short: copied again
  writeFile(game / "data" / "b.dat", "b");                   // the mirror has data already
  ASSERT_TRUE(app.EnsureProgramDataCore(game.string()));
  EXPECT_EQ(readFile(mirror / "gta_sa.exe"), "0123456789");
  EXPECT_EQ(readFile(mirror / "config" / "coreconfig.xml"), "<config/>");
  EXPECT_FALSE(fs::exists(mirror / "data" / "b.dat"));
}

TEST_F(MirrorTest, AFileThatCannotBeCopiedEndsOnlyItsFoldersWalk) {
  writeFile(game / "MTA" / "config" / "a.xml", "a");
  writeFile(game / "MTA" / "config" / "b.xml", "b");
  fs::create_directories(mirror / "config" / "b.xml");  // a folder where the copy goes: nothing can be written
  writeFile(game / "MTA" / "config" / "c.xml", "c");
  writeFile(game / "MTA" / "locale" / "en.po", "en");

  testing::LogCapture log;
  ASSERT_TRUE(app.EnsureProgramDataCore(game.string()));
  EXPECT_EQ(readFile(mirror / "config" / "a.xml"), "a");
  EXPECT_FALSE(fs::exists(mirror / "config" / "c.xml"));
  EXPECT_EQ(readFile(mirror / "locale" / "en.po"), "en");
  EXPECT_TRUE(log.contains("skip MTA/config: open " + (mirror / "config" / "b.xml").string() + ": Is a directory"))
      << log.text();
}

TEST_F(MirrorTest, AMirrorThatCannotBeCreatedIsTheOnlyFailure) {
  writeFile(game / "gta_sa.exe", "gta");
  writeFile(mirror, "a file where the mirror should be");
  auto result = app.EnsureProgramDataCore(game.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "не создать " + mirror.string() + ": mkdir " + mirror.string() + ": Not a directory");

  // A game folder with nothing in it still gets the mirror's empty folders.
  fs::remove(mirror);
  ASSERT_TRUE(app.EnsureProgramDataCore((fake.dir / "empty").string()));
  EXPECT_EQ(tree(mirror),
            (std::map<std::string, std::string>{
                {"logs", "/"}, {"dumps", "/"}, {"dumps/private", "/"}, {"cef", "/"}, {"cef/cache", "/"}}));
}

TEST_F(MirrorTest, RuntimeDirsAndAServerListWrittenOnlyWhenAbsent) {
  ASSERT_TRUE(app.EnsureRuntimeDirs(game.string()));
  for (const char* dir : {"MTA/logs", "MTA/dumps", "MTA/dumps/private", "MTA/cef/cache",
                          "mods/deathmatch/priv", "mods/deathmatch/logs"})
    EXPECT_TRUE(fs::is_directory(game / dir)) << dir;
  fs::path ids = game / "mods/deathmatch/priv/server-ids.xml";
  EXPECT_EQ(readFile(ids), R"(<?xml version="1.0"?><server_ids></server_ids>)");
  EXPECT_EQ(fs::status(ids).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  writeFile(ids, "");
  ASSERT_TRUE(app.EnsureRuntimeDirs(game.string()));
  EXPECT_EQ(readFile(ids), "");
}

TEST_F(MirrorTest, RuntimeDirsThatCannotBeMadeAreLoggedAndPassed) {
  writeFile(game, "not a folder");
  testing::LogCapture log;
  ASSERT_TRUE(app.EnsureRuntimeDirs(game.string()));
  for (const char* dir : {"MTA/logs", "MTA/dumps", "MTA/dumps/private", "MTA/cef/cache",
                          "mods/deathmatch/priv", "mods/deathmatch/logs"})
    EXPECT_TRUE(log.contains("не создать " + (game / dir).string() + ": mkdir ")) << dir;
  EXPECT_TRUE(log.contains("✅ Runtime dirs созданы"));
  EXPECT_EQ(readFile(game), "not a folder");
}

}  // namespace
}  // namespace varnok

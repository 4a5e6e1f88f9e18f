/*
 * Each test lays out a game folder under the fake platform, calls the app, and checks the
 * shared-data mirror or the game folder on the real file system. The mirror is compared as a whole
 * tree, so a file too many fails a test just as a missing one does. Most problems with single
 * files show up only in the log, so the tests read a log capture beside the returned result. The
 * permission test asks its question from a child process, because root is not held back by mode
 * bits.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "app/app.h"
#include "common/crypto.h"
#include "common/files.h"
#include "environment/mirror.h"
#include "service/update_service.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/test_signer.h"
#include "update/manifest.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Every file and folder under `root`: relative path -> content ("/" for a folder).
std::map<std::string, std::string> tree(const fs::path& root) {
  // A folder is stored as "/", so a file holding just that one character would look like a folder;
  // test contents avoid it. The iterator throws when `root` does not exist, and it does not
  // descend into linked folders.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out[entry.path().lexically_relative(root).generic_string()] =
        entry.is_directory() ? "/" : readFile(entry.path());
  return out;
}

// Members are initialized in the order they are declared: `app`, `game` and `mirror` all read
// `fake`, so it has to stay first. Googletest builds a new fixture for each test, so nothing
// written in one is seen in the next. The two paths are only formed here; a test that needs the
// folders creates them.
class MirrorTest : public ::testing::Test {
 protected:
  testing::FakePlatform fake;
  App app{fake.platform};
  fs::path game = fake.dir / "game";
  fs::path mirror = fake.folders.programDataRoot();
};

// The MTA level is dropped on the way: MTA/core.dll becomes core.dll at the top of the mirror.
// Uninstaller files, logs and dumps directly in MTA are left out whatever their case, while
// notes.log.txt stays because .log is not its last extension. The cef/cache rule is exact: "Cache"
// and "cachefile" are copied, and cef/cache itself appears empty, without its index file. The
// top-level data folder is passed over because MTA/data exists.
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
  // A core file missing from the game folder is skipped with its reason in the log, and the call
  // still succeeds.
  EXPECT_TRUE(
      log.contains("skip root/eax.dll: stat " + (game / "eax.dll").string() + ": No such file or directory"))
      << log.text();
  EXPECT_TRUE(log.contains("skip root/vorbisFile.dll: "));
  EXPECT_TRUE(log.contains("✅ ProgramData core обновлён"));
}

// Without a kept manifest, length is what decides whether a file is copied again. Of the three
// changes made before the last call, only the mirror's coreconfig.xml leads to a copy: 5 bytes
// there against 9 in the game folder.
TEST_F(MirrorTest, LaterCallsRepairOnlyWhatDiffersInLength) {
  writeFile(game / "gta_sa.exe", "0123456789");
  writeFile(game / "MTA" / "config" / "coreconfig.xml", "<config/>");
  writeFile(game / "data" / "a.dat", "a");  // no MTA/data: the top-level data seeds the mirror once
  ASSERT_TRUE(app.EnsureProgramDataCore(game.string()));
  ASSERT_EQ(readFile(mirror / "data" / "a.dat"), "a");

  // A second call writes nothing: stamp the mirror with an old time and see it kept.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // Only regular files are stamped. The day's distance makes any rewrite show, since both a new
  // file and its source would carry a time from this run.
  for (const auto& entry : fs::recursive_directory_iterator(mirror))
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), old);
  ASSERT_TRUE(app.EnsureProgramDataCore(game.string()));
  for (const auto& entry : fs::recursive_directory_iterator(mirror)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(fs::last_write_time(entry.path()), old) << entry.path();
  }

  // Ten bytes replace ten, so the mirror is expected to keep the digits it got from the first
  // call.
  writeFile(game / "gta_sa.exe", "abcdefghij");              // same length: left alone
  writeFile(mirror / "config" / "coreconfig.xml", "<conf");  // cut short: copied again
  writeFile(game / "data" / "b.dat", "b");                   // the mirror has data already
  ASSERT_TRUE(app.EnsureProgramDataCore(game.string()));
  EXPECT_EQ(readFile(mirror / "gta_sa.exe"), "0123456789");
  EXPECT_EQ(readFile(mirror / "config" / "coreconfig.xml"), "<config/>");
  EXPECT_FALSE(fs::exists(mirror / "data" / "b.dat"));
}

// The walk has to reach a.xml before b.xml and c.xml after it for these expectations to hold. The
// failure at b.xml ends the walk of config, yet locale is still mirrored and the call returns
// success.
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
  // The failing step is the rename: a file cannot be renamed onto a folder. By then the new bytes
  // already lie in a partial file beside the target, which is why the test also checks that this
  // file is gone.
  EXPECT_TRUE(log.contains("skip MTA/config: rename " + (mirror / "config" / "b.xml").string() + ": Is a directory"))
      << log.text();
  EXPECT_FALSE(fs::exists(partialBeside(mirror / "config" / "b.xml")));
}

// A file the verified manifest lists goes into the mirror only when its bytes are the listed ones: one that
// differs is not copied (the mirror keeps what it had), the rest still is, and the error names it. Both
// entry points: the manifest the last check kept, and the caller's own.
TEST_F(MirrorTest, AListedFileThatDiffersFromItsDigestIsNotCopiedAndIsReported) {
  testing::TestSigner signer;
  useSignerForTesting(signer.publicKeyHex);
  // One table feeds both the kept listing and the manifest built by hand, so the two rounds are
  // judged by the same digests and lengths.
  const std::map<std::string, std::string> listed = {
      {"MTA/core.dll", "core"}, {"MTA/data/a.dat", "listed data"}, {"gta_sa.exe", "gta"}};
  ClientManifest manifest;
  // `Files` may hold no list at all, so an empty one is put in place before entries are pushed
  // through it.
  manifest.Files.emplace();
  for (const auto& [path, content] : listed)
    manifest.Files->push_back({path, sha256Hex(content), static_cast<std::int64_t>(content.size())});
  for (bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "the kept manifest" : "the system program's manifest");
    // Both rounds start without a mirror. Clearing appData too removes what the first round stored
    // there, so the second round's result rests on the manifest passed to it.
    fs::remove_all(mirror);
    fs::remove_all(fake.folders.appData());
    if (kept) {
      ASSERT_TRUE(testing::keepVerifiedListing(fake.platform, signer, listed));
    }
    writeFile(game / "MTA" / "core.dll", "CORE");                  // same length, other bytes
    writeFile(game / "MTA" / "data" / "a.dat", "planted bytes!");  // other length, other bytes
    writeFile(game / "gta_sa.exe", "gta");
    writeFile(game / "MTA" / "config" / "unlisted.xml", "unlisted");
    // The mirror's copy has 3 bytes and the game's 14, so by length alone it would be replaced.
    // Only the digest check keeps "old" in place.
    writeFile(mirror / "data" / "a.dat", "old");

    testing::LogCapture log;
    // Else the system program's steps go by the manifest it read and checked itself.
    auto result =
        kept ? app.EnsureProgramDataCore(game.string()) : ensureProgramDataCore(game.string(), mirror, manifest);
    ASSERT_FALSE(result);
    // The mismatches are gathered into one error at the end instead of stopping at the first, so
    // both paths appear in it.
    EXPECT_EQ(result.error().text(),
              "в ProgramData не скопированы файлы, не совпавшие с манифестом: MTA/core.dll, MTA/data/a.dat");
    // core.dll is absent because the mirror had none before. unlisted.xml is copied although the
    // manifest does not name it: the digest check applies to listed files only. The empty folders
    // are made even though the call ends in an error.
    EXPECT_EQ(tree(mirror), (std::map<std::string, std::string>{
                                {"gta_sa.exe", "gta"},
                                {"data", "/"},
                                {"data/a.dat", "old"},
                                {"config", "/"},
                                {"config/unlisted.xml", "unlisted"},
                                {"logs", "/"},
                                {"dumps", "/"},
                                {"dumps/private", "/"},
                                {"cef", "/"},
                                {"cef/cache", "/"},
                            }));
    EXPECT_TRUE(log.contains("не копирую MTA/core.dll в ProgramData: контрольная сумма не совпала: got=" +
                             sha256Hex("CORE") + " want=" + sha256Hex("core")))
        << log.text();
  }
}

// The rule the launcher asks as the player before it asks for more: whatever bringing the mirror in step
// would do means it is needed; what it would refuse (a link) does not.
TEST_F(MirrorTest, TheMirrorNeedsDoingExactlyWhenBringingItInStepWouldDoSomething) {
  struct Case {
    const char* name;
    std::function<void()> change;  // after the mirror was brought in step
    bool needed;
  };
  // Each change starts from a mirror in step. "GTA" for "gta" keeps 3 bytes and needs nothing,
  // "gta 2" has 5 and does, and "co" is shorter than the 4 bytes of "core".
  const Case cases[] = {
      {"nothing changed", [] {}, false},
      {"a game file of the same length", [&] { writeFile(game / "gta_sa.exe", "GTA"); }, false},
      {"a game file grown", [&] { writeFile(game / "gta_sa.exe", "gta 2"); }, true},
      {"a new file in a mirrored folder", [&] { writeFile(game / "MTA" / "locale" / "de.po", "de"); }, true},
      {"a mirror file cut short", [&] { writeFile(mirror / "core.dll", "co"); }, true},
      {"an empty folder gone", [&] { fs::remove_all(mirror / "dumps"); }, true},
      {"no mirror", [&] { fs::remove_all(mirror); }, true},
      {"a link in a mirrored folder's place",
       [&] {
         // The real folder has to go first, as a link cannot be created over an existing path.
         fs::remove_all(mirror / "locale");
         fs::create_directory_symlink(fake.dir / "elsewhere", mirror / "locale");
       },
       false},
      {"a link in the game folder",
       [&] { fs::create_symlink(fake.dir / "elsewhere.dll", game / "MTA" / "linked.dll"); }, false},
  };
  for (const Case& c : cases) {
    // The previous case may have left a link or a changed file in either tree. remove_all deletes
    // a link itself and not what it points to, so the "elsewhere" targets survive.
    fs::remove_all(game);
    fs::remove_all(mirror);
    writeFile(game / "gta_sa.exe", "gta");
    writeFile(game / "MTA" / "core.dll", "core");
    writeFile(game / "MTA" / "locale" / "en.po", "en");
    writeFile(fake.dir / "elsewhere.dll", "someone else's");
    fs::create_directories(fake.dir / "elsewhere");
    // With no mirror yet the answer must be yes, which shows that a later no comes from the mirror
    // being in step.
    EXPECT_TRUE(mirrorNeedsUpdate(game, mirror)) << c.name;
    ASSERT_TRUE(app.EnsureProgramDataCore(game.string())) << c.name;
    c.change();
    EXPECT_EQ(mirrorNeedsUpdate(game, mirror), c.needed) << c.name;
  }
}

// Runs `check` as an unprivileged user: in a child process given up to nobody when the tests run as root.
bool asPlayer(const std::function<bool()>& check) {
  // For an ordinary user the mode bits already count, so no child is needed.
  if (::geteuid() != 0) return check();
  pid_t child = ::fork();
  if (child == 0) {
    // The group is given up first, because after setuid the process no longer has the right to
    // change it. Exit status 2 means the switch failed, while 0 and 1 carry the answer of `check`.
    // _exit leaves without running the exit handlers and buffered output inherited from the test
    // program.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only the exit status comes back from the child, so an expectation failing inside `check` would
  // go unnoticed here; `check` should just return its answer.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "the check did not run as nobody";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(MirrorTest, WhetherThePlayerMayWriteTheMirrorsFolder) {
  struct Case {
    const char* name;
    fs::perms parentMode;  // the folder the mirror's folders would be made in
    bool mirrorThere;
    bool mayWrite;
  };
  const Case cases[] = {
      {"made in a folder the player may write", fs::perms(0777), false, true},
      {"made in a folder only administrators may write", fs::perms(0555), false, false},
      {"there, the player's to write", fs::perms(0777), true, true},
  };
  // The unprivileged user must be able to pass through this folder to reach ProgramData below it.
  fs::permissions(fake.dir.path(), fs::perms(0755));
  for (const Case& c : cases) {
    const fs::path parent = fake.dir / "ProgramData";
    fs::remove_all(parent);
    fs::create_directories(parent);
    const fs::path deep = parent / "MTA San Andreas All" / "1.7" / "GTA San Andreas";
    if (c.mirrorThere) {
      fs::create_directories(deep);
      // create_directories is subject to the umask, so the modes are set explicitly, from the
      // deepest folder up through three levels and stopping before `parent`.
      for (fs::path p = deep; p != parent; p = p.parent_path()) fs::permissions(p, fs::perms(0777));
    }
    // Set last, since under 0555 an ordinary user could no longer create the folders above.
    fs::permissions(parent, c.parentMode);
    EXPECT_EQ(asPlayer([&] { return mayWriteMirror(deep); }), c.mayWrite) << c.name;
    // Write permission is given back so that the next round can remove the folder when the tests
    // do not run as root.
    fs::permissions(parent, fs::perms(0755));
    // The question must leave no trace: neither a probe file in an existing mirror nor any folder
    // made on the way to a missing one.
    EXPECT_TRUE(fs::is_empty(c.mirrorThere ? deep : parent)) << c.name << ": the probe is gone";
  }
}

// Unlike a file or subfolder that fails, a mirror root that cannot be made turns into a returned
// error.
TEST_F(MirrorTest, AMirrorThatCannotBeCreatedIsTheOnlyFailure) {
  writeFile(game / "gta_sa.exe", "gta");
  writeFile(mirror, "a file where the mirror should be");
  auto result = app.EnsureProgramDataCore(game.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "не создать " + mirror.string() + ": mkdir " + mirror.string() + ": Not a directory");

  // A game folder with nothing in it still gets the mirror's empty folders.
  fs::remove(mirror);
  // This test never creates the "empty" folder, so a missing source is accepted just like one
  // without files.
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
  // The whole mode is compared: 0644, so only the owner may write the list.
  EXPECT_EQ(fs::status(ids).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // An empty file still counts as present. The second call must leave it alone, or a server list
  // changed by its user would be overwritten.
  writeFile(ids, "");
  ASSERT_TRUE(app.EnsureRuntimeDirs(game.string()));
  EXPECT_EQ(readFile(ids), "");
}

// With a plain file at the game path, each mkdir below it fails. Every folder is still tried and
// logged, the closing message appears, and the call reports success.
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

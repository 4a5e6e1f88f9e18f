// The core on the real Win32 platform layer, where Windows differs: file names compared without regard to
// case, the backslash as a separator, UTF-16 paths.

#include <windows.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.h"
#include "archive/unzip.h"
#include "base/text_path.h"
#include "common/files.h"
#include "environment/mirror.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "unix_link.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A fresh folder whose path holds blanks and Cyrillic, removed afterwards.
struct Scratch {
  fs::path path = fs::temp_directory_path() / (L"varnok core " + std::to_wstring(GetCurrentProcessId()) + L" Игры");
  Scratch() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The check finds "mta/x.dll" as MTA\X.dll (the file system ignores case), so the cleanup must keep it: a
// removed file the check already counted as present would leave the client without it. A file that only
// resembles a listed one is still stray.
TEST(CoreOnWindows, CleanupKeepsAListedFileWhoseNameDiffersOnlyInCase) {
  Scratch scratch;
  const fs::path game = scratch.path / L"MTA San Andreas";
  writeFile(game / L".varnok-client", "");
  writeFile(game / L"MTA" / L"X.dll", "listed");
  writeFile(game / L"MTA" / L"Карта.DAT", "listed too");
  writeFile(game / L"MTA" / L"Y.dll", "stray");

  App app(platform::systemPlatform());
  std::vector<ClientFileInfo> files = {{"mta/x.dll", "", 6}, {"mta/Карта.dat", "", 10}, {"mta/y.dll.old", "", 5}};
  auto done = app.CleanupFiles(toText(game), files);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(readFile(game / L"MTA" / L"X.dll"), "listed");
  EXPECT_EQ(readFile(game / L"MTA" / L"Карта.DAT"), "listed too");
  EXPECT_FALSE(fs::exists(game / L"MTA" / L"Y.dll"));
}

// A link to a folder outside the game folder, planted in it and in a staging folder: the platform tells it
// as a link (the standard library takes it for a folder here), and neither the cleanup nor the staging
// removal goes into it.
TEST(CoreOnWindows, ALinkInTheGameFolderIsALinkAndNeverFollowed) {
  Scratch scratch;
  const fs::path game = scratch.path / L"MTA San Andreas";
  const fs::path outside = scratch.path / L"чужая папка";
  const fs::path staging = scratch.path / L".varnok-staging";
  writeFile(game / L".varnok-client", "");
  writeFile(outside / L"precious.txt", "mine");
  writeFile(staging / L"MTA" / L"core.dll", "new");
  UnixLink inGame(outside, game / L"linked"), inStaging(outside, staging / L"linked");
  if (!inGame.planted() || !inStaging.planted()) GTEST_SKIP() << "not under Wine: no link planted from the Unix side";
  ASSERT_EQ(GetFileAttributesW((game / L"linked").c_str()), 0x410u);

  std::error_code ec;
  EXPECT_EQ(platform::entryKind(game / L"linked", ec), platform::EntryKind::link);
  EXPECT_EQ(platform::entryKind(game, ec), platform::EntryKind::folder);
  EXPECT_EQ(platform::entryKind(outside / L"precious.txt", ec), platform::EntryKind::file);
  EXPECT_EQ(platform::entryKind(game / L"nothing", ec), platform::EntryKind::missing);
  EXPECT_FALSE(ec);

  testing::internal::CaptureStderr();
  App app(platform::systemPlatform());
  auto done = app.CleanupFiles(toText(game), {{"Multi Theft Auto.exe", "", 1}});
  removeTree(staging);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(readFile(outside / L"precious.txt"), "mine");
  // The link is the stray entry, never a file behind it.
  EXPECT_NE(log.find("Удаляю лишний файл: " + toText(game / L"linked") + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("precious"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(staging / L"MTA" / L"core.dll"));
}

// The shared-data mirror with links planted from the Unix side (Wine's path queries show them as reparse
// points, its handle queries as plain folders): one above the mirror's own folder, where anyone may make
// folders, and one in its place of a mirrored folder and in the game folder. None is followed: the files
// behind them stay as they were, and the game's files land only in the mirror itself.
TEST(CoreOnWindows, TheMirrorFollowsNoLinkAtEitherEnd) {
  Scratch scratch;
  const fs::path game = scratch.path / L"MTA San Andreas";
  const fs::path outside = scratch.path / L"чужая папка";
  const fs::path mirror = platform::systemPlatform().folders.programDataRoot();
  writeFile(game / L"gta_sa.exe", "gta");
  writeFile(game / L"MTA" / L"locale" / L"ru.po", "po");
  writeFile(game / L"MTA" / L"data" / L"a.dat", "data");
  writeFile(outside / L"precious.txt", "mine");
  writeFile(outside / L"locale" / L"ru.po", "someone else's");
  std::error_code ec;
  fs::remove_all(mirror.parent_path(), ec);  // the mirror's version folder is made again below
  fs::create_directories(mirror.parent_path().parent_path());
  App app(platform::systemPlatform());
  {
    UnixLink above(outside, mirror.parent_path());
    if (!above.planted()) GTEST_SKIP() << "not under Wine: no link planted from the Unix side";
    auto result = app.EnsureProgramDataCore(toText(game));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("не создать " + toText(mirror) + ": mkdir " +
                                                  toText(mirror.parent_path()) + ": "))
        << result.error().text();
    EXPECT_FALSE(mirrorNeedsUpdate(game, mirror));
  }
  fs::create_directories(mirror);
  UnixLink inMirror(outside / L"locale", mirror / L"locale"), inGame(outside, game / L"MTA" / L"skins");
  ASSERT_TRUE(inMirror.planted() && inGame.planted());
  auto result = app.EnsureProgramDataCore(toText(game));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(readFile(mirror / L"gta_sa.exe"), "gta");
  EXPECT_EQ(readFile(mirror / L"data" / L"a.dat"), "data");
  EXPECT_EQ(readFile(outside / L"locale" / L"ru.po"), "someone else's");
  EXPECT_EQ(readFile(outside / L"precious.txt"), "mine");
  EXPECT_FALSE(fs::exists(outside / L"a.dat"));
  EXPECT_FALSE(fs::exists(mirror / L"skins" / L"precious.txt"));
}

// A folder argument names the game folder with either separator, a trailing one and "." or ".." steps; a
// folder beside it or on another drive is another folder.
TEST(CoreOnWindows, AFolderSpeltWithEitherSeparatorIsTheSameFolder) {
  EXPECT_TRUE(sameFolder("C:\\Игры\\MTA Варнок", "C:/Игры/./MTA Варнок/"));
  EXPECT_TRUE(sameFolder("C:\\Игры\\MTA Варнок", "C:\\Игры\\другая\\..\\MTA Варнок\\"));
  EXPECT_FALSE(sameFolder("C:\\Игры\\MTA Варнок", "C:\\Игры\\MTA Варнок 2"));
  EXPECT_FALSE(sameFolder("C:\\Игры\\MTA Варнок", "D:\\Игры\\MTA Варнок"));
  EXPECT_FALSE(sameFolder("C:\\Игры\\MTA Варнок", "C:\\Игры"));
}

// A backslash in an entry's name is a separator, so "..\" climbs out of the folder as "../" does.
TEST(CoreOnWindows, ArchiveEntriesLeavingTheFolderWriteNothingOutsideIt) {
  Scratch scratch;
  const fs::path game = scratch.path / L"Игра с пробелами";
  const fs::path archive = scratch.path / L"client.zip";
  for (std::string name : {"..\\evil.txt", "a\\..\\..\\evil.txt", "../evil.txt"}) {
    SCOPED_TRACE(name);
    fs::remove_all(game);
    fs::create_directories(game);
    {
      int error = 0;
      zip_t* zip = zip_open(toText(archive).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
      ASSERT_NE(zip, nullptr) << error;
      for (const std::string& entry : {std::string("first.txt"), name}) {
        zip_source_t* source = zip_source_buffer(zip, entry.data(), entry.size(), 0);
        ASSERT_GE(zip_file_add(zip, entry.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(zip);
      }
      ASSERT_EQ(zip_close(zip), 0);
    }
    auto result = unzipInto(archive, game);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "zip-slip: " + name);
    EXPECT_TRUE(fs::is_empty(game));  // every name is read before anything is written
    EXPECT_FALSE(fs::exists(scratch.path / L"evil.txt"));
  }
}

// Elevated, the launcher starts the system's programs by full path, never by a name looked up beside it.
TEST(CoreOnWindows, SystemProgramsComeFromTheSystemFolder) {
  wchar_t folder[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
  EXPECT_EQ(platform::systemProgram("dism"), fs::path(std::wstring(folder, n)) / L"dism.exe");
  EXPECT_EQ(platform::systemProgram("cmd"), fs::path(std::wstring(folder, n)) / L"cmd.exe");
}

// The cap on the download speed is kept as a decimal text; Windows' runtime writes and reads it the same way.
TEST(CoreOnWindows, TheSpeedLimitReadsBackAsWritten) {
  for (double limit : {0.0, 0.1, 2.5, 5.0, 10000.0}) {
    auto back = decodeSettings(encodeSettings(LauncherSettings{.gamePath = "C:\\Игры", .downloadThreads = 3, .downloadSpeedLimit = limit}));
    ASSERT_TRUE(back) << limit;
    EXPECT_EQ(back->downloadSpeedLimit, limit);
  }
  EXPECT_EQ(encodeSettings(LauncherSettings{.downloadSpeedLimit = 2.5}), R"({"download_speed_limit":"2.5"})");
}

}  // namespace
}  // namespace varnok

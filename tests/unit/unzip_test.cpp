/*
 * Builds small zip archives, extracts them into a temporary game folder and compares what lands on
 * disk with what went in. `writeZip` makes most archives through libzip; the ZIP64 test calls the
 * zip program instead, and two tests damage or fake the file by hand. Three outcomes are kept
 * apart: a name that climbs out refuses the whole archive before any write, a name Windows would
 * misread is dropped while the rest is extracted, and a failure during writing stops the run but
 * leaves earlier files. An EntrySelection carries the choice of entries in and the lists of
 * written, mismatched and dropped ones out.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "archive/unzip.h"
#include "common/crypto.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

struct Entry {
  std::string name;
  std::string data;
  bool directory = false;
  // Kept uncompressed, so the data stands byte for byte in the archive file; the checksum test
  // needs that to find and damage it.
  bool stored = false;
  unsigned mode = 0644;
};

// Returns void because ASSERT_ macros return from the function they stand in. A failure here ends
// only this helper, and the calling test runs on.
void writeZip(const fs::path& path, const std::vector<Entry>& entries) {
  int error = 0;
  // ZIP_TRUNCATE discards an archive already at this path, which lets a test write client.zip anew
  // in a loop.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const Entry& e : entries) {
    zip_int64_t index;
    if (e.directory) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The last argument, 0, leaves the buffer with the caller. libzip reads it as late as
      // zip_close, so `entries` must stay alive and unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
      zip_set_file_compression(archive, index, e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
    zip_uint32_t type = e.directory ? S_IFDIR : S_IFREG;
    // Unix archives keep the file type and mode in the upper 16 bits: a regular file with 0755 is
    // 0x81ED, stored as 0x81ED0000.
    zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (type | e.mode) << 16);
  }
  // The archive is written only here; until now libzip has just collected the changes.
  ASSERT_EQ(zip_close(archive), 0);
}

unsigned permissionsOf(const fs::path& path) {
  // Zeroed first, so a path that cannot be read gives 0 and fails the comparison instead of
  // yielding stray bits.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

struct UnzipFixture : ::testing::Test {
  TempDir dir;
  fs::path zip = dir / "client.zip";
  // Two levels below `dir`, so a name that climbs one level out would land in Games, still within
  // the temporary folder, where a test can look for it.
  fs::path game = dir / "Games" / "Client";
  void SetUp() override { fs::create_directories(game); }
};

TEST_F(UnzipFixture, ExtractsStoredAndDeflatedEntriesOverExistingFiles) {
  std::string big(300'000, 'x');  // more than one copy buffer
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 23);
  // Longer than its replacement: if the file were overwritten without being cut, the old tail
  // would remain after "new".
  writeFile(game / "gta_sa.exe", "old content that is longer than the new one");
  writeZip(zip, {{"MTA/", "", true, false, 0755},
                 {"gta_sa.exe", "new", false, true},
                 {"models/gta3.img", big},
                 {"MTA/cef/run.sh", "#!/bin/sh\n", false, false, 0755},
                 {"./MTA/./data//x.dat", "dot"}});
  // Fixes the process's mask so that the modes expected below do not depend on the one the tests
  // were started with; 022 takes nothing from 0755 or 0644.
  umask(022);
  // The page counts the extraction by bytes written against the archive's own total.
  auto total = unpackedSize(zip);
  ASSERT_TRUE(total) << total.error().text();
  // "new", the large file, the ten bytes of run.sh and "dot" make 300016; the folder entry adds
  // nothing.
  EXPECT_EQ(*total, static_cast<std::int64_t>(3 + big.size() + 10 + 3));
  std::vector<std::size_t> pieces;
  std::mutex piecesLock;  // the extraction's threads each report their own writes
  ASSERT_TRUE(unzipInto(zip, game, [&](std::size_t n) {
    std::lock_guard lock(piecesLock);
    pieces.push_back(n);
  }));
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::int64_t{0}), *total);
  // Four entries hold data, so one report for each would give exactly 4.
  EXPECT_GT(pieces.size(), 4u) << "the large entry counts in pieces, not at its end";
  EXPECT_EQ(readFile(game / "gta_sa.exe"), "new");
  EXPECT_EQ(readFile(game / "models/gta3.img"), big);
  // The "." parts and the doubled slash of the entry's name are gone from the path.
  EXPECT_EQ(readFile(game / "MTA/data/x.dat"), "dot");
  EXPECT_EQ(permissionsOf(game / "MTA/cef/run.sh"), 0755u);
  EXPECT_EQ(permissionsOf(game / "models/gta3.img"), 0644u);
}

TEST_F(UnzipFixture, ManyEntriesSharedOutAmongThreadsEachLandWhole) {
  // Entries of every size in many folders, more than any machine's threads: each must arrive whole, with
  // its own mode, and the bytes reported written must add up to what the archive holds.
  std::vector<Entry> entries;
  std::size_t total = 0;
  for (int i = 0; i < 120; ++i) {
    // Sizes go up and wrap: entry 0 is empty, entry 73 has 197173 bytes, entry 74 is back at 2612.
    std::string data(static_cast<std::size_t>(i * i * 37 % 200'000), '\0');
    // The pattern starts at a different value for each entry, since i stays below 251, so data
    // that landed in the wrong file would show.
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>((j * 7 + i) % 251);
    total += data.size();
    entries.push_back(
        {"dir" + std::to_string(i % 7) + "/file" + std::to_string(i), data, false, i % 3 == 0, i % 2 ? 0755u : 0640u});
  }
  writeZip(zip, entries);
  // Both modes in use, 0755 and 0640, pass through 022 unchanged.
  umask(022);
  // Atomic because the callback runs on several extraction threads at once.
  std::atomic<std::size_t> written = 0;
  ASSERT_TRUE(unzipInto(zip, game, [&](std::size_t n) { written += n; }));
  for (const Entry& e : entries) {
    EXPECT_EQ(readFile(game / e.name), e.data) << e.name;
    EXPECT_EQ(permissionsOf(game / e.name), e.mode) << e.name;
  }
  EXPECT_EQ(written.load(), total);
}

TEST_F(UnzipFixture, NamesThatStayInsideAreAccepted) {
  writeZip(zip, {{"./", "", true},                             // the folder itself
                 {"/abs/file.txt", "below, not at the root"},  // a leading slash lands below the folder
                 {"sub/../back.txt", "inside after all"},
                 {"MTA\\data\\x.dat", "a backslash separates here as on Windows"}});
  ASSERT_TRUE(unzipInto(zip, game));
  EXPECT_EQ(readFile(game / "abs/file.txt"), "below, not at the root");
  EXPECT_EQ(readFile(game / "back.txt"), "inside after all");
  EXPECT_EQ(readFile(game / "MTA/data/x.dat"), "a backslash separates here as on Windows");
  // Joining a folder with an absolute path in std::filesystem gives the absolute path alone, so
  // the leading slash has to go before the join.
  EXPECT_FALSE(fs::exists("/abs/file.txt"));
}

// Every name is read before anything is written: one that climbs out of the archive's root, wherever it
// stands, leaves the folder as it was.
TEST_F(UnzipFixture, EntriesLeavingTheFolderStopTheExtractionBeforeAnythingIsWritten) {
  // "../Client/evil.txt" would end up back inside the game folder, as that folder is named Client,
  // and is refused all the same: climbing out is what counts, not where the path ends.
  // "a/../../evil.txt" goes one level down and two up, unlike the accepted "sub/../back.txt".
  for (std::string name : {"../evil.txt", "a/../../evil.txt", "../Client/evil.txt", "../../../../../../tmp/evil.txt",
                           "..\\evil.txt", "a\\..\\..\\evil.txt"}) {
    // Each name starts from an empty folder, so the emptiness checked below belongs to this round.
    fs::remove_all(game);
    fs::create_directories(game);
    // The bad name stands between two good ones; first.txt would already be on disk if names were
    // checked only as their turn came.
    writeZip(zip, {{"first.txt", "never"}, {name, "escaped"}, {"last.txt", "never"}});
    auto result = unzipInto(zip, game);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().text(), "zip-slip: " + name);
    EXPECT_TRUE(fs::is_empty(game)) << name;
    EXPECT_FALSE(fs::exists(dir / "Games/evil.txt")) << name;
    EXPECT_FALSE(fs::exists(dir / "Games/Client/evil.txt")) << name;
  }
}

// Names Windows would read as another file (a trailing dot or blank is dropped, so "gta_sa.exe." is
// gta_sa.exe), as a device, a drive or a stream are never written, on any system; nor is a second entry for
// a name already taken, told apart only by letter case. The others are.
TEST_F(UnzipFixture, NamesWindowsReadsOtherwiseAreDroppedAndNamed) {
  // The rules hold for folders within a path as well as for the last part, as "MTA. /core.dll"
  // shows, and a device name counts with an extension behind it.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"gta_sa.exe.", "имя оканчивается точкой или пробелом"},
      {"gta_sa.exe ", "имя оканчивается точкой или пробелом"},
      {"MTA. /core.dll", "имя оканчивается точкой или пробелом"},
      {"NUL.txt", "имя устройства Windows"},
      {"COM1", "имя устройства Windows"},
      {"mta/lpt9.dll", "имя устройства Windows"},
      {"aux .tar.gz", "имя устройства Windows"},
      {"Z:/evil.txt", "двоеточие в имени"},
      {"C:evil.txt", "двоеточие в имени"},
      {"MTA/evil.dll:stream", "двоеточие в имени"},
      {"what?.dll", "знак, недопустимый в именах Windows"},
      {"GTA_SA.EXE", "второй файл того же имени"},
      {"Папка/ФАЙЛ.txt", "второй файл того же имени"},
  };
  // These come first in the archive, so they hold their names and the later spellings in other
  // letter case are the ones dropped. The Cyrillic pair shows that case is folded beyond ASCII.
  std::vector<Entry> entries = {{"gta_sa.exe", "game"}, {"Папка/файл.txt", "файл"}};
  for (const auto& [name, problem] : refused) entries.push_back({name, "not this"});
  entries.push_back({"COM10.txt", "no device"});
  entries.push_back({"nullify/console.txt", "only begins like a device"});
  writeZip(zip, entries);
  // `select` stays unset here, so every entry is a candidate and the object serves only to report
  // what was dropped.
  EntrySelection selection;
  auto result = unzipInto(zip, game, {}, &selection);
  ASSERT_TRUE(result) << result.error().text();
  std::vector<EntrySelection::Dropped> expected;
  for (const auto& [name, problem] : refused) expected.push_back({name, problem});
  ASSERT_EQ(selection.dropped.size(), expected.size());
  // Compared by position: drops are reported in the archive's order, the order of `refused`.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(selection.dropped[i].name, expected[i].name);
    EXPECT_EQ(selection.dropped[i].problem, expected[i].problem) << expected[i].name;
  }
  EXPECT_EQ(readFile(game / "gta_sa.exe"), "game");
  EXPECT_EQ(readFile(game / "Папка/файл.txt"), "файл");
  EXPECT_EQ(readFile(game / "COM10.txt"), "no device");
  EXPECT_EQ(readFile(game / "nullify/console.txt"), "only begins like a device");
  std::vector<std::string> onDisk;
  for (const auto& entry : fs::recursive_directory_iterator(game))
    if (entry.is_regular_file()) onDisk.push_back(fs::relative(entry.path(), game).string());
  // A directory iterator promises no order, so the list is sorted by bytes, which puts the
  // Cyrillic name last.
  std::sort(onDisk.begin(), onDisk.end());
  EXPECT_EQ(onDisk, (std::vector<std::string>{"COM10.txt", "gta_sa.exe", "nullify/console.txt", "Папка/файл.txt"}));
}

// With a selection only what it names is written, under the path it gives and checked against the digest it
// gives as the data is written: a file that differs is removed, and nothing else is compared or written.
TEST_F(UnzipFixture, SelectedEntriesAreWrittenUnderTheirPathsAndChecked) {
  std::vector<Entry> entries = {{"redist/", "", true},
                                {"redist/vcredist_x86.exe", "not the signed one"},
                                {"mta/CORE.DLL", "signed content", false, true},
                                {"unlisted.txt", "anything"},
                                {"empty/", "", true}};
  for (int i = 0; i < 40; ++i) entries.push_back({"data/file" + std::to_string(i) + ".bin", std::string(5000, 'a' + i % 26)});
  writeZip(zip, entries);
  // Keyed by the name in the archive; the value is the path to write and the digest to expect.
  // Thus "mta/CORE.DLL" lands as "MTA/core.dll".
  const std::map<std::string, EntryTarget> listed = {
      {"redist/vcredist_x86.exe", {"redist/vcredist_x86.exe", sha256Hex("the signed one")}},
      {"mta/CORE.DLL", {"MTA/core.dll", sha256Hex("signed content")}},
      {"data/file7.bin", {"data/file7.bin", sha256Hex(std::string(5000, 'h'))}},
      {"data/file8.bin", {"data/file8.bin", sha256Hex("something else")}},
      {"data/file9.bin", {"data/file9.bin", ""}}};
  EntrySelection selection;
  // Returning nullopt leaves the entry out.
  selection.select = [&](std::string_view path) -> std::optional<EntryTarget> {
    auto found = listed.find(std::string(path));
    return found == listed.end() ? std::nullopt : std::optional(found->second);
  };
  auto size = unpackedSize(zip, &selection);
  ASSERT_TRUE(size);
  // Counts the selected entries: 18 and 14 bytes plus files 7, 8 and 9. The two that later fail
  // their digest are included, since the size is known before any data is checked.
  EXPECT_EQ(*size, static_cast<std::int64_t>(18 + 14 + 3 * 5000));
  ASSERT_TRUE(unzipInto(zip, game, {}, &selection));
  // Lists the target paths, not the archive's names, and in archive order.
  EXPECT_EQ(selection.written, (std::vector<std::string>{"MTA/core.dll", "data/file7.bin", "data/file9.bin"}));
  EXPECT_EQ(selection.mismatched, (std::vector<std::string>{"redist/vcredist_x86.exe", "data/file8.bin"}));
  // unlisted.txt and the 37 data files nobody selected; the folder entries redist/ and empty/ are
  // not counted.
  EXPECT_EQ(selection.dropped.size(), 38u);
  EXPECT_EQ(selection.dropped[0].name, "unlisted.txt");
  EXPECT_EQ(selection.dropped[0].problem, "");
  EXPECT_EQ(readFile(game / "MTA/core.dll"), "signed content");
  EXPECT_EQ(readFile(game / "data/file9.bin"), std::string(5000, 'j'));
  EXPECT_FALSE(fs::exists(game / "redist/vcredist_x86.exe"));
  EXPECT_FALSE(fs::exists(game / "data/file8.bin"));
  EXPECT_FALSE(fs::exists(game / "unlisted.txt"));
  EXPECT_FALSE(fs::exists(game / "empty"));
  // The folder as the archive spells it is not made either, only MTA from the target path.
  EXPECT_FALSE(fs::exists(game / "mta"));
}

TEST_F(UnzipFixture, DestinationGivenWithTrailingSeparatorOrRelativeDots) {
  writeZip(zip, {{"a.txt", "a"}, {"b/c.txt", "c"}});
  ASSERT_TRUE(unzipInto(zip, game.string() + "/"));
  // The ".." here belongs to the caller's destination, not to an entry, so it must not be taken
  // for a name that climbs out. This run also writes over the files of the one before.
  ASSERT_TRUE(unzipInto(zip, game / ".." / "Client"));
  EXPECT_EQ(readFile(game / "b/c.txt"), "c");
}

TEST_F(UnzipFixture, UnwritableTargetStopsTheExtraction) {
  // A folder where the archive has a file: no privilege gets a file opened over it.
  fs::create_directories(game / "MTA/core.dll");
  writeZip(zip, {{"before.txt", "1"}, {"MTA/core.dll", "dll"}, {"after.txt", "2"}});
  auto result = unzipInto(zip, game);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("core.dll"), std::string::npos) << result.error().text();
  // Unlike a bad name, this failure shows only while writing, so the entry before it stays on disk
  // and the one after it is not written.
  EXPECT_EQ(readFile(game / "before.txt"), "1");
  EXPECT_FALSE(fs::exists(game / "after.txt"));
}

TEST_F(UnzipFixture, EntryFailingItsChecksumIsAnError) {
  std::string data = "payload-that-will-be-damaged";
  // Stored, not deflated, so that the search below finds the payload as it is.
  writeZip(zip, {{"good.txt", "fine", false, true}, {"bad.bin", data, false, true}});
  std::string bytes = readFile(zip);
  auto at = bytes.find(data);
  ASSERT_NE(at, std::string::npos);
  // Turns the 'l' of "payload" (0x6C) into 'L' (0x4C). The length stays the same and the recorded
  // CRC is untouched, so only the checksum can tell.
  bytes[at + 3] ^= 0x20;
  writeFile(zip, bytes);
  auto result = unzipInto(zip, game);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("CRC"), std::string::npos) << result.error().text();
  EXPECT_EQ(readFile(game / "good.txt"), "fine");
}

TEST_F(UnzipFixture, ReadsZip64Archives) {
  // Info-ZIP's zip writes the 64-bit extensions on request, as it does for archives beyond 4 GiB.
  fs::path source = dir / "source";
  writeFile(source / "MTA/core.dll", "core");
  std::string big(200'000, '\0');
  // Takes eight middle bits of a product, which gives varied bytes instead of one long run.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
  writeFile(source / "models/gta3.img", big);
  // Changing into the source folder first makes the entry names relative to it. The test needs the
  // zip program on the machine.
  std::string command = "cd '" + source.string() + "' && zip -q -fz -r '" + zip.string() + "' .";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Makes sure the archive really has the 64-bit end record; with an ordinary one the rest would
  // pass and prove nothing about ZIP64.
  ASSERT_NE(readFile(zip).find(std::string("PK\x06\x06", 4)), std::string::npos) << "no ZIP64 end record";
  ASSERT_TRUE(unzipInto(zip, game));
  EXPECT_EQ(readFile(game / "MTA/core.dll"), "core");
  EXPECT_EQ(readFile(game / "models/gta3.img"), big);
  // A failed reading becomes -1, which no size equals, so it shows as a plain mismatch.
  EXPECT_EQ(unpackedSize(zip).value_or(-1), static_cast<std::int64_t>(4 + big.size()));
}

TEST_F(UnzipFixture, NotAnArchive) {
  // A file that is no zip and a file that does not exist must both come back as a failed result
  // from both functions.
  writeFile(zip, "<html>not a zip</html>");
  EXPECT_FALSE(unzipInto(zip, game));
  EXPECT_FALSE(unzipInto(dir / "missing.zip", game));
  EXPECT_FALSE(unpackedSize(zip));
  EXPECT_FALSE(unpackedSize(dir / "missing.zip"));
}

}  // namespace
}  // namespace varnok

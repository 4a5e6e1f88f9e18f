/*
 * The tests call EnsureRegistryKeys and compare the entire resulting table with expectedTable, so
 * a stray key or value fails them too. Most use the fake platform's registry, which also records
 * the order in which keys are opened and can refuse chosen ones. The last test puts the Linux text
 * store in its place and reads the table back through load.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "platform/linux/linux_platform.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {

using Table = std::map<std::string, std::map<std::string, std::string>>;

// The order of these three matters to the tests: the keys are opened as 1.7, Common, Rockstar. The
// hive is not part of the names.
const std::string kMta = "SOFTWARE\\WOW6432Node\\Multi Theft Auto: San Andreas All\\1.7";
const std::string kCommon = "SOFTWARE\\WOW6432Node\\Multi Theft Auto: San Andreas All\\Common";
const std::string kRockstar = "SOFTWARE\\WOW6432Node\\Rockstar Games\\GTA San Andreas\\Installation";

// The joined paths come from the caller instead of being built here, so the tests do not repeat
// the joining rule they check. `folder` goes unchanged into five values across the three keys.
Table expectedTable(const std::string& folder, const std::string& exe, const std::string& cache,
                    const std::string& gta) {
  return {
      {kMta,
       {{"InstallDir", folder},
        {"Last Install Location", folder},
        {"Last Run Location", folder},
        {"Last Run Path", exe},
        {"Last Run Path Version", "1.7n"},
        {"Version", "1.7-custom.0.000"}}},
      {kCommon, {{"GTA:SA Path", folder}, {"File Cache Path", cache}}},
      {kRockstar, {{"ExePath", gta}, {"InstallDir", folder}}},
  };
}

TEST(RegistryKeys, WritesTheTableForAFolder) {
  struct Case {
    std::string folder, exe, cache, gta;
  };
  // In the third folder, slashes turn into backslashes, "." and the doubled end go, and "GTA/.."
  // cancels out, leaving D:\Игры\Varnok. A network path keeps its leading double backslash. In the
  // last one ".." stands at the drive's root, has nothing to remove and is dropped.
  const Case cases[] = {
      {"C:\\Games\\Varnok", "C:\\Games\\Varnok\\Multi Theft Auto.exe", "C:\\Games\\Varnok\\mods\\deathmatch",
       "C:\\Games\\Varnok\\gta_sa.exe"},
      // The folder is stored as given; only the joined values are cleaned.
      {"C:\\Games\\Varnok\\", "C:\\Games\\Varnok\\Multi Theft Auto.exe",
       "C:\\Games\\Varnok\\mods\\deathmatch", "C:\\Games\\Varnok\\gta_sa.exe"},
      {"D:/Игры/./GTA/../Varnok//", "D:\\Игры\\Varnok\\Multi Theft Auto.exe",
       "D:\\Игры\\Varnok\\mods\\deathmatch", "D:\\Игры\\Varnok\\gta_sa.exe"},
      {"\\\\nas\\games\\MTA", "\\\\nas\\games\\MTA\\Multi Theft Auto.exe",
       "\\\\nas\\games\\MTA\\mods\\deathmatch", "\\\\nas\\games\\MTA\\gta_sa.exe"},
      {"C:\\..\\Games", "C:\\Games\\Multi Theft Auto.exe", "C:\\Games\\mods\\deathmatch",
       "C:\\Games\\gta_sa.exe"},
  };
  for (const auto& c : cases) {
    // A new fake per case keeps `createdKeys` down to this call's three entries.
    testing::FakePlatform fake;
    App app(fake.platform);
    ASSERT_TRUE(app.EnsureRegistryKeys(c.folder)) << c.folder;
    EXPECT_EQ(fake.registry.values, expectedTable(c.folder, c.exe, c.cache, c.gta)) << c.folder;
    EXPECT_EQ(fake.registry.createdKeys, (std::vector<std::string>{kMta, kCommon, kRockstar}));
  }
}

TEST(RegistryKeys, RepeatedCallsOverwriteOnlyTheirOwnValues) {
  testing::FakePlatform fake;
  App app(fake.platform);
  // A value outside the table, under a key the call writes to, must survive each call, including
  // the one that moves to another folder.
  fake.registry.values[kMta]["Language"] = "ru";
  ASSERT_TRUE(app.EnsureRegistryKeys("C:\\A"));
  auto afterFirst = fake.registry.values;
  ASSERT_TRUE(app.EnsureRegistryKeys("C:\\A"));
  EXPECT_EQ(fake.registry.values, afterFirst);

  ASSERT_TRUE(app.EnsureRegistryKeys("E:\\B"));
  auto expected =
      expectedTable("E:\\B", "E:\\B\\Multi Theft Auto.exe", "E:\\B\\mods\\deathmatch", "E:\\B\\gta_sa.exe");
  expected[kMta]["Language"] = "ru";
  EXPECT_EQ(fake.registry.values, expected);
}

// Keys are opened and filled one after another. An error leaves the earlier keys with their full
// values, and nothing is rolled back.
TEST(RegistryKeys, AKeyThatCannotBeOpenedStopsTheRest) {
  struct Case {
    std::string failing;
    std::string error;
    std::vector<std::string> written;  // keys holding values afterwards
  };
  const Case cases[] = {
      {kMta, "не удалось создать ключ 1.7: Access is denied.", {}},
      {kCommon, "не удалось создать ключ Common: Access is denied.", {kMta}},
      {kRockstar, "не удалось создать ключ Rockstar: Access is denied.", {kMta, kCommon}},
  };
  for (const auto& c : cases) {
    testing::FakePlatform fake;
    App app(fake.platform);
    fake.registry.failingKeys = {c.failing};
    auto result = app.EnsureRegistryKeys("C:\\G");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    auto full =
        expectedTable("C:\\G", "C:\\G\\Multi Theft Auto.exe", "C:\\G\\mods\\deathmatch", "C:\\G\\gta_sa.exe");
    Table expected;
    for (const auto& key : c.written) expected[key] = full[key];
    EXPECT_EQ(fake.registry.values, expected) << c.failing;
    // The refused key is recorded as well; being last shows that no later key was tried.
    EXPECT_EQ(fake.registry.createdKeys.back(), c.failing);
  }
}

// The Linux store keeps the same table and gives it back, backslashes and all.
TEST(RegistryKeys, TextStoreReadsBackWhatWasWritten) {
  testing::FakePlatform fake;
  platform::linux_impl::TextRegistry store(fake.dir / "registry" / "HKEY_LOCAL_MACHINE.txt");
  // One store object fills all three registry places of the platform, while folders, processes,
  // machine and desktop stay fake.
  platform::Platform real{fake.folders, store, store, store, fake.processes, fake.machine, fake.desktop};
  App app(real);
  ASSERT_TRUE(app.EnsureRegistryKeys("C:\\Program Files\\Varnok\\"));
  // The second call writes over a table that is already stored. The folder ends in a backslash,
  // the awkward case for a text format, as an escape there could run into whatever follows the
  // value.
  ASSERT_TRUE(app.EnsureRegistryKeys("C:\\Program Files\\Varnok\\"));
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(
      *loaded,
      expectedTable("C:\\Program Files\\Varnok\\", "C:\\Program Files\\Varnok\\Multi Theft Auto.exe",
                    "C:\\Program Files\\Varnok\\mods\\deathmatch", "C:\\Program Files\\Varnok\\gta_sa.exe"));
}

}  // namespace
}  // namespace varnok

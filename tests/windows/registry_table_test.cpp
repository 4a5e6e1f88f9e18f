/*
 * Runs App::EnsureRegistryKeys on the machine's registry and reads the result back with plain
 * Win32 calls. One test compares the full table of values for two folders, the other makes the
 * first key fail and checks that nothing later was created. The fixture deletes both key trees
 * around each test, so entries of a real installation under them are lost on the machine that runs
 * this.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "app/app.h"
#include "platform/windows/win_text.h"

namespace varnok {
namespace {

using platform::windows_impl::narrow;
using platform::windows_impl::systemErrorText;
using platform::windows_impl::widen;

// WOW6432Node is where 64-bit Windows keeps the machine keys of 32-bit programs; spelling it out
// reaches them from a 64-bit process too.
const wchar_t* kMtaRoot = L"SOFTWARE\\WOW6432Node\\Multi Theft Auto: San Andreas All";
const wchar_t* kRockstarRoot = L"SOFTWARE\\WOW6432Node\\Rockstar Games\\GTA San Andreas";

struct Value {
  std::wstring key;
  std::wstring name;
  std::string data;
};

// Reads a value back with its type; fails the test unless it is REG_SZ.
std::string readString(const std::wstring& key, const std::wstring& name) {
  DWORD type = 0, size = 0;
  // The first call fetches just type and size. A value that can't be read becomes "<missing>",
  // which equals no expected data, so the table check fails and names the key.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) !=
      ERROR_SUCCESS)
    return "<missing>";
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << narrow(name);
  std::wstring data(size / sizeof(wchar_t), L'\0');
  RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, data.data(), &size);
  EXPECT_EQ(data.back(), L'\0') << narrow(name);  // stored with its terminating zero
  return narrow(data.c_str());
}

// A key that can't be opened for any reason counts as absent.
bool keyExists(const std::wstring& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

class RegistryTable : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Results are ignored because there is often nothing to delete. The root key has to go as well
  // as its subkeys: a volatile one left by the failure test would refuse the lasting keys of the
  // next test.
  static void clear() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMtaRoot);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kMtaRoot);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kRockstarRoot);
  }
  App app{platform::systemPlatform()};
};

TEST_F(RegistryTable, TenStringValuesUnderTheMachineKeys) {
  const std::wstring mta = std::wstring(kMtaRoot) + L"\\1.7", common = std::wstring(kMtaRoot) + L"\\Common",
                     rockstar = std::wstring(kRockstarRoot) + L"\\Installation";
  // One folder ends in a backslash and one doesn't. Values that hold the folder keep it as given,
  // while file paths need exactly one separator: "D:\Другая папка" gives "D:\Другая
  // папка\gta_sa.exe". The second round also shows that existing values are overwritten, as
  // nothing is cleared in between.
  for (const std::string folder : {"C:\\Games\\MTA Варнок\\", "D:\\Другая папка"}) {
    ASSERT_TRUE(app.EnsureRegistryKeys(folder));
    std::string joined = folder.back() == '\\' ? folder : folder + "\\";
    const Value table[] = {
        {mta, L"InstallDir", folder},
        {mta, L"Last Install Location", folder},
        {mta, L"Last Run Location", folder},
        {mta, L"Last Run Path", joined + "Multi Theft Auto.exe"},
        {mta, L"Last Run Path Version", "1.7n"},
        {mta, L"Version", "1.7-custom.0.000"},
        {common, L"GTA:SA Path", folder},
        {common, L"File Cache Path", joined + "mods\\deathmatch"},
        {rockstar, L"ExePath", joined + "gta_sa.exe"},
        {rockstar, L"InstallDir", folder},
    };
    for (const auto& v : table) EXPECT_EQ(readString(v.key, v.name), v.data) << narrow(v.key) << " " << narrow(v.name);
  }
}

TEST_F(RegistryTable, AKeyThatCannotBeCreatedStopsWithItsText) {
  // A volatile parent cannot hold a lasting key, so the first key of the table fails inside the registry.
  HKEY parent = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMtaRoot, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &parent, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(parent);
  auto result = app.EnsureRegistryKeys("C:\\Games");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "не удалось создать ключ 1.7: " + systemErrorText(ERROR_CHILD_MUST_BE_VOLATILE));
  // The fixture removed this key beforehand, so its absence shows that the run stopped at the
  // first failure and didn't go on to the later keys.
  EXPECT_FALSE(keyExists(std::wstring(kRockstarRoot) + L"\\Installation"));
}

}  // namespace
}  // namespace varnok

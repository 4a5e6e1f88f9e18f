#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/windows/win_text.h"
#include "system/game_folder_check.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using platform::windows_impl::narrow;

// The system program's check of the game folder on Windows paths: the system's own folders by their known
// names in any case, the profiles' root and a profile itself, a drive's root and a network path are refused;
// a folder in a profile is taken.
TEST(SystemGameFolder, WindowsFoldersOfTheSystemAndOfTheNetworkAreRefused) {
  const fs::path temp = fs::temp_directory_path();  // C:\users\<name>\...\Temp under Wine
  const fs::path profile =
      temp.root_path() / *std::next(temp.relative_path().begin(), 0) / *std::next(temp.relative_path().begin(), 1);
  const fs::path game = temp / L"varnok игра";
  fs::create_directories(game);

  const struct {
    fs::path folder;
    std::string refusal;  // empty: taken
  } cases[] = {
      {game, ""},
      {L"c:\\WINDOWS\\system32", "системная папка"},
      {L"C:\\Program Files\\Varnok", "системная папка"},
      {L"C:\\Program Files (x86)", "системная папка"},
      {L"C:\\ProgramData\\MTA San Andreas All", "системная папка"},
      {profile.parent_path(), "системная папка"},
      {profile, "системная папка"},
      {L"C:\\", "корнем диска"},
      {L"\\\\server\\share\\game", "не на локальном диске"},
      {L"C:\\games\\..\\Windows", "«.» или «..»"},
  };
  for (const auto& c : cases) {
    auto checked = checkGameFolder(c.folder);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << narrow(c.folder.wstring()) << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked) << narrow(c.folder.wstring());
      EXPECT_NE(checked.error().text().find(c.refusal), std::string::npos) << checked.error().text();
    }
  }
  fs::remove_all(game);
}

}  // namespace
}  // namespace varnok

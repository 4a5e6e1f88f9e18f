#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "launch/game_process.h"
#include "platform/windows/win_text.h"
#include "platform/windows/windows_platform.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using platform::windows_impl::narrow;
using platform::windows_impl::widen;

fs::path besideTests(const std::wstring& name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / name;
}

// The prefix must include its blank: "arg " then skips the "argc" line. With no matching line the
// result is empty, and the callers' at(0) throws instead of reading past the end.
std::vector<std::string> recorded(const std::string& record, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(record);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

TEST(LaunchContract, TheClientGetsItsArgumentsEnvironmentAndFolder) {
  fs::path game = fs::temp_directory_path() / L"Игры Varnok" / L"MTA San Andreas";
  // A folder left by an interrupted run would make copy_file fail, as it doesn't overwrite by
  // default.
  fs::remove_all(game.parent_path());
  fs::create_directories(game);
  fs::copy_file(besideTests(L"record-launch.exe"), game / L"Multi Theft Auto.exe");

  // The launcher's own environment defines both names already, in other case.
  SetEnvironmentVariableW(L"mta_connect", L"stale:1");
  SetEnvironmentVariableW(L"Mta_Custom_Menu", L"0");
  platform::windows_impl::WindowsProcesses processes;
  GameStart start{.gameFolder = game,
                  .sessionKey = "c2Vzc2lvbitrZXkv==",
                  .mac = "0a:1b:2c:3d:4e:5f",
                  .nickname = "Player_0A1B2C3D",
                  .server = "play.varnok.ru:22003"};
  ASSERT_TRUE(processes.startDetached(gameProcessCommand(start, processes.environment())));

  fs::path recordFile = game / L"Multi Theft Auto.exe.record";
  std::string record;
  for (int i = 0; i < 200 && !record.ends_with("end\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(recordFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    record = ss.str();
  }
  ASSERT_TRUE(record.ends_with("end\n")) << record;

  const std::string exe = narrow((game / L"Multi Theft Auto.exe").wstring());
  EXPECT_EQ(recorded(record, "cmdline ").at(0).rfind("\"" + exe + "\" ", 0), 0u) << record;
  // The MAC address goes in as lower case and must arrive in upper case.
  EXPECT_EQ(recorded(record, "arg "),
            (std::vector<std::string>{exe, "--session-key=c2Vzc2lvbitrZXkv==", "--mac=0A:1B:2C:3D:4E:5F",
                                      "--custom-menu", "--connect=play.varnok.ru:22003", "--nick",
                                      "Player_0A1B2C3D"}));
  EXPECT_EQ(widen(recorded(record, "cwd ").at(0)), game.wstring());
  EXPECT_EQ(recorded(record, "show ").at(0), std::to_string(SW_HIDE));

  auto env = recorded(record, "env ");
  // Windows ignores case in variable names, so entries are matched in upper case but returned as
  // spelled. A surviving "mta_connect=stale:1" would therefore appear as a second element and fail
  // the comparison below.
  auto named = [&](const std::string& upperName) {
    std::vector<std::string> out;
    for (const auto& e : env) {
      std::string name = e.substr(0, e.find('='));
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (name == upperName) out.push_back(e);
    }
    return out;
  };
  EXPECT_EQ(named("MTA_CUSTOM_MENU"), std::vector<std::string>{"MTA_CUSTOM_MENU=1"});
  EXPECT_EQ(named("MTA_CONNECT"), std::vector<std::string>{"MTA_CONNECT=play.varnok.ru:22003"});
  EXPECT_FALSE(named("PATH").empty());  // the rest of the launcher's environment goes along

  fs::remove_all(game.parent_path());
}

}  // namespace
}  // namespace varnok

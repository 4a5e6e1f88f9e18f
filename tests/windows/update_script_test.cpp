#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/windows/win_text.h"
#include "platform/windows/windows_platform.h"
#include "selfupdate/update_script.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using platform::windows_impl::narrow;

fs::path besideTests(const std::wstring& name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / name;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The replacement script, run by cmd.exe the way the self-update starts it, moves the new executable over
// the launcher, starts it, and deletes itself: in a folder with blanks, and in one with Cyrillic letters
// (cmd.exe reads a batch file in the console's code page, so the paths come through its environment).
TEST(UpdateScript, CmdReplacesTheLauncherStartsItAndDeletesItself) {
  for (const fs::path& folder : {fs::path(L"varnok update test"), fs::path(L"Иван Петров") / L"Рабочий стол"}) {
    SCOPED_TRACE(narrow(folder.wstring()));
    fs::path root = fs::temp_directory_path() / folder;
    fs::remove_all(root);
    fs::path installed = root / L"Program Files" / L"MTA Варнок";
    fs::create_directories(installed);
    fs::path launcher = installed / L"launcher.exe";
    fs::path downloaded = root / L"launcher_new.exe";
    fs::copy_file(besideTests(L"exit-with.exe"), launcher);        // the old version
    fs::copy_file(besideTests(L"record-launch.exe"), downloaded);  // the new one records its start
    fs::path script = root / L"launcher_update.bat";
    {
      std::ofstream out(script, std::ios::binary);
      out << batchUpdateScript();
    }

    platform::windows_impl::WindowsProcesses processes;
    std::vector<std::string> environment = processes.environment();
    for (const std::string& entry : batchUpdateEnvironment(narrow(downloaded.wstring()), narrow(launcher.wstring())))
      environment.push_back(entry);
    ASSERT_TRUE(processes.startDetached({.program = platform::systemProgram("cmd"),
                                         .args = {"/c", narrow(script.wstring())},
                                         .env = environment,
                                         .hidden = true}));

    fs::path record = fs::path(launcher.wstring() + L".record");
    for (int i = 0; i < 400 && !(contents(record).ends_with("end\n") && !fs::exists(script)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(contents(record).ends_with("end\n")) << "the new launcher did not start";
    EXPECT_EQ(contents(launcher), contents(besideTests(L"record-launch.exe")));
    EXPECT_FALSE(fs::exists(downloaded));
    EXPECT_FALSE(fs::exists(script));
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace varnok

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/windows/win_text.h"
#include "platform/windows/windows_platform.h"

namespace varnok::platform::windows_impl {
namespace {

namespace fs = std::filesystem;

// Goes by the test program's own path, so the tests can be started from any working folder.
fs::path besideTests(const std::wstring& name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / name;
}

// A fresh folder whose path holds blanks and Cyrillic, removed afterwards.
struct ScratchFolder {
  fs::path path;
  ScratchFolder() {
    // The process id keeps test programs running at the same time out of each other's folder.
    path = fs::temp_directory_path() / (L"varnok test " + std::to_wstring(GetCurrentProcessId()) + L" папка");
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchFolder() {
    // With an error code remove_all reports failure instead of throwing, which inside a destructor
    // would end the whole test program. A file still in use just leaves the folder behind.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Polls for about ten seconds (200 times 50 ms) and gives the whole text once it ends with
// lastLine, or an empty string when time runs out. lastLine must be the last thing the writer puts
// out, or a partial file would pass as complete.
std::string readWhenWritten(const fs::path& file, const std::string& lastLine) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().ends_with(lastLine)) return ss.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

TEST(WindowsText, QuotedArgumentsParseBackUnchanged) {
  const std::vector<std::string> args = {"plain",          "with blank",       "",
                                         "quote\"inside",  "trail\\",          "trail blank\\",
                                         "back\\\\\"slash", "C:\\Program Files\\x", "tab\there",
                                         "кириллица и пробел"};
  std::wstring line = buildCommandLine(L"C:\\Games\\My Game\\Multi Theft Auto.exe", args);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  // One more than args, for the program path in front. Stopping here on a mismatch keeps the loop
  // below within argv.
  ASSERT_EQ(argc, static_cast<int>(args.size()) + 1) << narrow(line);
  EXPECT_EQ(narrow(argv[0]), "C:\\Games\\My Game\\Multi Theft Auto.exe");
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(narrow(argv[i + 1]), args[i]) << narrow(line);
  LocalFree(argv);
}

TEST(WindowsRegistry, WritesStringValuesWithTheirTerminatingZero) {
  const std::wstring path = L"SOFTWARE\\WOW6432Node\\Varnok Test\\Values";
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Varnok Test");
  WindowsRegistry registry;
  {
    auto key = registry.createKey(narrow(path));
    ASSERT_TRUE(key) << key.error().text();
    ASSERT_TRUE((*key)->setString("InstallDir", "C:\\Игры\\MTA Varnok\\"));
    ASSERT_TRUE((*key)->setString("Version", "1.7-custom.0.000"));
  }
  for (auto [name, expected] : {std::pair{L"InstallDir", L"C:\\Игры\\MTA Varnok\\"},
                                std::pair{L"Version", L"1.7-custom.0.000"}}) {
    DWORD type = 0, size = 0;
    // Without a buffer the call just reports type and size. Accepting any type lets a wrongly
    // typed value show up in the type check below instead of as a failed read.
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // The size is in bytes and counts the terminating zero: the 16 characters of the version take
    // 17 * 2 = 34.
    EXPECT_EQ(size, (wcslen(expected) + 1) * sizeof(wchar_t));
    std::wstring value(size / sizeof(wchar_t), L'\0');
    RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, RRF_RT_REG_SZ, nullptr, value.data(), &size);
    EXPECT_EQ(std::wstring(value.c_str()), expected);
  }
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Varnok Test");
}

TEST(WindowsRegistry, AKeyThatCannotBeCreatedGivesTheSystemText) {
  // A volatile key cannot hold a lasting one: creating the child fails inside the registry itself.
  HKEY parent = nullptr;
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Varnok Volatile");
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Varnok Volatile", 0, nullptr,
                            REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &parent, nullptr),
            ERROR_SUCCESS);
  // Closing the handle doesn't remove the volatile key; it stays until it is deleted or the system
  // restarts, so the child below still meets it.
  RegCloseKey(parent);
  WindowsRegistry registry;
  auto key = registry.createKey("SOFTWARE\\WOW6432Node\\Varnok Volatile\\Child");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), systemErrorText(ERROR_CHILD_MUST_BE_VOLATILE));
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Varnok Volatile");
}

TEST(WindowsProcesses, RunAndWaitGivesExitCodeAndCombinedOutput) {
  WindowsProcesses processes;
  for (auto [code, text] : {std::pair{0, "State : Enabled"}, std::pair{3, "failed"}}) {
    auto outcome = processes.runAndWait({.program = besideTests(L"exit-with.exe"), .args = {std::to_string(code), text}});
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->exitCode, code);
    // The helper flushes standard output before it writes to standard error, so the expected text
    // has a fixed order: "failed" gives "failederr:failed". Both streams must end up in the one
    // output.
    EXPECT_EQ(outcome->output, std::string(text) + "err:" + text);
  }
  // A program that can't be started must give an error with the system's text, not an outcome with
  // some exit code.
  auto missing = processes.runAndWait({.program = "varnok-no-such-program", .args = {"/online"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), systemErrorText(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsProcesses, DetachedStartGetsArgumentsEnvironmentFolderAndHiddenWindow) {
  ScratchFolder folder;
  fs::path game = folder.path / L"Multi Theft Auto.exe";
  fs::copy_file(besideTests(L"record-launch.exe"), game);
  const std::vector<std::string> args = {"--session-key", "a+b/c==", "--nickname", "Игрок 1", "--connect",
                                         "127.0.0.1:22003"};
  const std::vector<std::string> env = {"PATH=C:\\windows\\system32", "MTA_CUSTOM_MENU=1",
                                        "MTA_CONNECT=127.0.0.1:22003", "ИМЯ=значение с пробелом"};
  WindowsProcesses processes;
  ASSERT_TRUE(processes.startDetached(
      {.program = game, .args = args, .env = env, .workingDir = folder.path, .hidden = true}));

  std::string record = readWhenWritten(fs::path(game.wstring() + L".record"), "end\n");
  ASSERT_FALSE(record.empty());
  std::vector<std::string> expectedArgs{narrow(game.wstring())};
  expectedArgs.insert(expectedArgs.end(), args.begin(), args.end());
  EXPECT_EQ(linesStartingWith(record, "arg "), expectedArgs);
  EXPECT_TRUE(linesStartingWith(record, "cmdline ").at(0).starts_with('"' + narrow(game.wstring()) + "\" ")) << record;
  EXPECT_EQ(widen(linesStartingWith(record, "cwd ").at(0)), folder.path.wstring());
  EXPECT_EQ(linesStartingWith(record, "show ").at(0), std::to_string(SW_HIDE));
  auto recordedEnv = linesStartingWith(record, "env ");
  for (const auto& entry : env)
    EXPECT_NE(std::find(recordedEnv.begin(), recordedEnv.end(), entry), recordedEnv.end()) << entry;
}

// A program started as the player: by the launcher itself while the desktop runs with the launcher's rights
// (so under Wine, where every program is elevated), through the desktop's Explorer when the launcher holds
// more. Either way it gets its arguments and working folder and is followed to its end, a crash included.
TEST(WindowsProcesses, AProgramStartedAsThePlayerIsFollowedToItsEnd) {
  ASSERT_TRUE(runsElevated()) << "Wine runs every program elevated";
  auto desktop = desktopElevated();
  ASSERT_TRUE(desktop) << desktop.error().text();
  ASSERT_TRUE(*desktop) << "Wine's desktop runs elevated too";

  ScratchFolder folder;
  fs::path game = folder.path / L"Multi Theft Auto.exe";
  fs::copy_file(besideTests(L"record-launch.exe"), game);
  const std::vector<std::string> args = {"--nick", "Игрок 1", "--connect=127.0.0.1:22003", "a\\\"b"};
  const ProcessCommand command{.program = game,
                               .args = args,
                               .env = {"MTA_CONNECT=127.0.0.1:22003"},
                               .workingDir = folder.path,
                               .hidden = true,
                               .asPlayer = true};
  WindowsProcesses processes;
  struct Case {
    std::string route;
    std::function<Result<std::unique_ptr<RunningProcess>>()> start;
    std::wstring parent;  // the name of the executable that started it
    bool environmentPassed;
    std::string play;
    std::uint32_t code;
    bool crashed;
  };
  const std::vector<Case> cases = {
      {"the launcher", [&] { return processes.startFollowed(command); }, L"windows_tests.exe", true, "run:1", 0, false},
      {"the desktop", [&] { return processes.startThroughDesktop(command, 60000); }, L"explorer.exe", false, "crash:1",
       0xC0000005u, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    std::ofstream(fs::path(game.wstring() + L".play")) << c.play << "\n";
    fs::remove(fs::path(game.wstring() + L".record"));
    auto started = c.start();
    ASSERT_TRUE(started) << started.error().text();
    std::string record = readWhenWritten(fs::path(game.wstring() + L".record"), "end\n");
    ASSERT_FALSE(record.empty());
    std::vector<std::string> expectedArgs{narrow(game.wstring())};
    expectedArgs.insert(expectedArgs.end(), args.begin(), args.end());
    EXPECT_EQ(linesStartingWith(record, "arg "), expectedArgs);
    EXPECT_EQ(widen(linesStartingWith(record, "cwd ").at(0)), folder.path.wstring());
    const std::wstring parent = fs::path(widen(linesStartingWith(record, "parent ").at(0))).filename().wstring();
    EXPECT_EQ(CompareStringOrdinal(parent.c_str(), -1, c.parent.c_str(), -1, TRUE), CSTR_EQUAL)
        << linesStartingWith(record, "parent ").at(0);
    auto env = linesStartingWith(record, "env ");
    EXPECT_EQ(std::count(env.begin(), env.end(), "MTA_CONNECT=127.0.0.1:22003"), c.environmentPassed ? 1 : 0);
    ProcessExit exit = (*started)->wait();
    ASSERT_TRUE(exit.code);
    EXPECT_EQ(*exit.code, c.code);
    EXPECT_EQ(exit.crashed, c.crashed);
  }
}

TEST(WindowsProcesses, EnvironmentListsVariablesOnly) {
  SetEnvironmentVariableW(L"VARNOK_TEST_VARIABLE", L"значение");
  WindowsProcesses processes;
  auto env = processes.environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "VARNOK_TEST_VARIABLE=значение"), env.end());
  // Windows keeps the current folder of each drive in hidden entries such as "=C:=C:\Games". These
  // are not variables and must be left out.
  for (const auto& entry : env) EXPECT_NE(entry.front(), '=') << entry;
  auto self = processes.executablePath();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->filename(), "windows_tests.exe");
}

TEST(WindowsMachine, VolumeSerialAndAdapters) {
  WindowsMachine machine;
  auto serial = machine.systemVolumeSerial();
  ASSERT_TRUE(serial) << serial.error().text();
  char text[16];
  // Zero padding gives eight digits for small serials too: 0x1A2B prints as 00001A2B.
  std::snprintf(text, sizeof text, "%08X", *serial);
  EXPECT_EQ(std::string(text).size(), 8u);
  auto interfaces = machine.networkInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().text();
  ASSERT_FALSE(interfaces->empty());
  // Passes when at least one adapter is up, isn't loopback and has a hardware address, so the
  // machine running the tests needs such an adapter.
  bool anyWithAddress = false;
  for (const auto& i : *interfaces) {
    std::printf("adapter %s up=%d loopback=%d address bytes=%zu\n", i.name.c_str(), i.up, i.loopback,
                i.hardwareAddress.size());
    anyWithAddress |= i.up && !i.loopback && !i.hardwareAddress.empty();
  }
  EXPECT_TRUE(anyWithAddress);
  EXPECT_EQ(machine.osInfo(), "windows/amd64");
}

// Folders on one drive share its name, Cyrillic and blanks in the path included; the free space is the
// drive's; a folder that is not there is an error, never room.
TEST(WindowsVolumeRoom, FoldersOfOneDriveShareItsNameAndFreeSpace) {
  const fs::path folder = fs::temp_directory_path() / (L"varnok место " + std::to_wstring(GetCurrentProcessId()));
  fs::create_directories(folder / L"вложенная папка");
  auto outer = volumeRoom(folder);
  auto inner = volumeRoom(folder / L"вложенная папка");
  auto missing = volumeRoom(folder / L"нет такой");
  std::error_code ec;
  fs::remove_all(folder, ec);
  ASSERT_TRUE(outer) << outer.error().text();
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(outer->volume, narrow(folder.root_path().wstring()));
  EXPECT_EQ(inner->volume, outer->volume);
  EXPECT_GT(outer->free, 0u);
  EXPECT_FALSE(missing);
}

TEST(WindowsFolders, FixedSystemFolders) {
  WindowsFolders folders;
  EXPECT_EQ(folders.programDataRoot().wstring(), L"C:\\ProgramData\\MTA San Andreas All\\1.7\\GTA San Andreas");
  EXPECT_EQ(folders.systemFolder().wstring(), L"C:\\Windows\\SysWOW64");
  SetEnvironmentVariableW(L"USERPROFILE", L"C:\\users\\игрок");
  // The C runtime keeps its own copy of the environment, which SetEnvironmentVariableW doesn't
  // update. Setting both makes the new profile folder visible whichever of them is read.
  _wputenv(L"USERPROFILE=C:\\users\\игрок");
  EXPECT_EQ(folders.desktop().wstring(), L"C:\\users\\игрок\\Desktop");
}

}  // namespace
}  // namespace varnok::platform::windows_impl

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/windows/win_text.h"
#include "selfupdate/replace_launcher.h"
#include "selfupdate/version_document.h"
#include "support/test_signer.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using platform::windows_impl::buildCommandLine;
using platform::windows_impl::buildEnvironmentBlock;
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

void write(const fs::path& file, const std::string& data) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
}

// Every batch or command file below the folders, by path.
std::vector<std::string> scripts(const std::vector<fs::path>& folders) {
  std::vector<std::string> found;
  for (const fs::path& folder : folders)
    for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied))
      if (entry.path().extension() == L".bat" || entry.path().extension() == L".cmd")
        found.push_back(narrow(entry.path().wstring()));
  return found;
}

// Runs the program in a job of its own with this environment and working folder, waits for it, and gives its
// exit code; the job counts every process started in it, the program's children included.
struct JobRun {
  DWORD exitCode = 0;
  HANDLE job = nullptr;
  ~JobRun() {
    if (job) CloseHandle(job);
  }
  DWORD processesStarted() const {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    EXPECT_TRUE(QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr));
    return info.TotalProcesses;
  }
};

void runInJob(JobRun& run, const fs::path& program, const std::vector<std::string>& args,
              const std::vector<std::string>& environment, const fs::path& folder) {
  run.job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(run.job, nullptr);
  std::wstring commandLine = buildCommandLine(program.wstring(), args);
  std::wstring block = buildEnvironmentBlock(environment);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                             CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, block.data(), folder.c_str(), &startup,
                             &process))
      << GetLastError();
  EXPECT_TRUE(AssignProcessToJobObject(run.job, process.hProcess)) << GetLastError();
  ResumeThread(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &run.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// A copy of the launcher unpacked by hand into a folder of the player's own, whose path has Cyrillic letters
// and blanks, updates itself: the checked build takes its place and starts, and the aside copy goes at that
// start. No script is written and no other program runs (cmd.exe, timeout, move): only the old launcher and
// the new one are started. What the player's environment plants has no effect: variables named as the old
// script's were, and cmd.exe and timeout.exe first on PATH and in the working folder.
TEST(LauncherReplacement, ACopyInThePlayersFolderReplacesItselfWithNoScriptAndNothingItsEnvironmentPlants) {
  const fs::path root = fs::temp_directory_path() / L"Иван Петров";
  fs::remove_all(root);
  const fs::path launcher = root / L"Мои игры" / L"MTA Варнок" / kLauncherFileName;
  const fs::path staging = root / L"AppData" / L"Varnok" / L"launcher-update";
  const fs::path planted = root / L"чужая папка";
  fs::create_directories(launcher.parent_path());
  fs::copy_file(besideTests(L"launcher-stand-in.exe"), launcher);
  const std::string served = contents(launcher) + "served build 1.0.4";  // still the stand-in, other bytes

  testing::TestSigner signer;
  LauncherVersionResponse document{.Version = "1.0.4",
                                   .DownloadURL = "https://example.invalid/varnok-launcher.exe",
                                   .Checksum = sha256Hex(served),
                                   .Size = static_cast<std::int64_t>(served.size()),
                                   .Serial = 3};
  document.Signature = signer.signHex(launcherVersionSignedBytes(document));
  write(staging / kStagedVersionName, nlohmann::json{{"version", document.Version},
                                                     {"download_url", document.DownloadURL},
                                                     {"checksum", document.Checksum},
                                                     {"size", document.Size},
                                                     {"serial", document.Serial},
                                                     {"signature", document.Signature}}
                                          .dump());
  write(staging / kStagedExecutableName, served);

  for (const wchar_t* name : {L"cmd.exe", L"timeout.exe"}) {
    fs::create_directories(planted / L"bin");
    fs::copy_file(besideTests(L"record-launch.exe"), planted / name);
    fs::copy_file(besideTests(L"record-launch.exe"), planted / L"bin" / name);
  }
  std::vector<std::string> environment;
  for (const std::string& entry : platform::systemPlatform().processes.environment()) {
    std::string upper = entry.substr(0, entry.find('='));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "PATH")
      environment.push_back("PATH=" + narrow((planted / L"bin").wstring()) + ";" + entry.substr(5));
    else if (upper != "APPDATA")
      environment.push_back(entry);
  }
  environment.push_back("APPDATA=" + narrow((root / L"AppData").wstring()));
  environment.push_back("VARNOK_UPDATE_NEW=" + narrow((planted / L"cmd.exe").wstring()));
  environment.push_back("VARNOK_UPDATE_LAUNCHER=" + narrow((planted / L"timeout.exe").wstring()));

  JobRun run;
  runInJob(run, launcher, {narrow(staging.wstring()), signer.publicKeyHex}, environment, planted);
  ASSERT_EQ(run.exitCode, 0u);
  const fs::path record = launcher.wstring() + L".started";
  for (int i = 0; i < 1200 && !contents(record).ends_with("\n"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(contents(record), "aside before start: 1, after: 0\n");
  EXPECT_EQ(contents(launcher), served);
  EXPECT_FALSE(fs::exists(launcherAside(launcher)));
  EXPECT_EQ(run.processesStarted(), 2u) << "the old launcher and the new one, nothing between";
  for (const fs::path& recorder : {planted / L"cmd.exe", planted / L"timeout.exe", planted / L"bin" / L"cmd.exe",
                                   planted / L"bin" / L"timeout.exe"})
    EXPECT_FALSE(fs::exists(recorder.wstring() + L".record")) << narrow(recorder.wstring());
  EXPECT_EQ(scripts({root, fs::temp_directory_path()}), std::vector<std::string>{});
  fs::remove_all(root);
}

}  // namespace
}  // namespace varnok

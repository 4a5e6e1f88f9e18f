#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>

#include "app/app.h"
#include "common/crypto.h"
#include "platform/linux/linux_platform.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_signer.h"
#include "update/update_service.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using platform::ProcessCommand;
using platform::ProcessOutcome;
using testing::writeFile;

// A manifest as the system program has it once it has checked one: the listed files' digests.
ClientManifest listing(const std::map<std::string, std::string>& files) {
  ClientManifest manifest;
  manifest.Version = 1;
  manifest.Files.emplace();
  for (const auto& [path, content] : files)
    manifest.Files->push_back({path, sha256Hex(content), static_cast<std::int64_t>(content.size())});
  return manifest;
}

const std::string kQuery = "dism /online /Get-FeatureInfo /FeatureName:DirectPlay";
const std::string kVcStandIn = "vcredist stand-in";
const std::string kDxStandIn = "dxwebsetup stand-in";
const std::string kRunVc = "[" + kVcStandIn + "] /quiet /norestart";
const std::string kRunDx = "[" + kDxStandIn + "] /Q";
const std::string kEnable = "dism /online /Enable-Feature /FeatureName:DirectPlay /All /NoRestart";

class ComponentsTest : public ::testing::Test {
 protected:
  testing::FakePlatform fake;
  App app{fake.platform};
  fs::path game = fake.dir / "game";
  std::string vcredist = (game / "redist" / "vcredist_x86.exe").string();
  std::string dxsetup = (game / "redist" / "dxwebsetup.exe").string();
  // Answers per program line; a line not listed exits 0 with no output.
  std::map<std::string, Result<ProcessOutcome>> answers;
  testing::TestSigner signer;

  // Makes a signed manifest listing `files` (path, content) the last verified one, as a check would.
  void acceptListing(const std::map<std::string, std::string>& files, std::int64_t version = 1) {
    ASSERT_TRUE(testing::keepVerifiedListing(app, signer, files, version));
  }
  void listBothInstallers() {
    acceptListing({{"redist/vcredist_x86.exe", kVcStandIn}, {"redist/dxwebsetup.exe", kDxStandIn}});
  }

  void SetUp() override {
    useSignerForTesting(signer.publicKeyHex);
    fake.processes.script = [this](const ProcessCommand& process) -> Result<ProcessOutcome> {
      lines.push_back(line(process));  // now, while a held installer's copy is still there to read
      auto found = answers.find(lines.back());
      return found == answers.end() ? Result<ProcessOutcome>(ProcessOutcome{}) : found->second;
    };
  }

  // A program line as the scripted runner saw it: "program arg arg ...". An installer runs from its checked
  // copy in a job folder, and stands in the line as that copy's content, "[content]": what would run. Each
  // program must start in a job folder of the admin-only folder with the fixed environment, its temporary
  // folder inside the job folder: else the line says so.
  std::string line(const ProcessCommand& process) {
    const fs::path job = process.workingDir;
    std::string out = process.program.string();
    if (process.program.parent_path() == job) out = "[" + testing::readFile(process.program) + "]";
    if (job.parent_path() != fake.folders.adminOnly() || !fs::is_directory(job / "temp"))
      out += " (not in a job folder: " + job.string() + ")";
    if (process.env != platform::systemStepEnvironment(job / "temp")) out += " (not the fixed environment)";
    for (const auto& arg : process.args) out += " " + arg;
    return out;
  }
  std::vector<std::string> lines;  // of each program run, as it started
  std::vector<std::string> ran() { return lines; }
  // No job folder outlives its step.
  bool noJobFolderLeft() const { return fs::is_empty(fake.folders.adminOnly()); }
};

TEST_F(ComponentsTest, DirectPlayIsEnabledUnlessTheQuerySaysSoExactly) {
  struct Case {
    std::string name;
    Result<ProcessOutcome> query;
    Result<ProcessOutcome> enable;
    std::vector<std::string> ran;
    std::string error;  // empty: success
    std::string logged;
  };
  const Case cases[] = {
      {"enabled",
       ProcessOutcome{0, "Feature Name : DirectPlay\r\nState : Enabled\r\n"},
       ProcessOutcome{},
       {kQuery},
       "",
       "DirectPlay уже включён"},
      {"disabled",
       ProcessOutcome{0, "State : Disabled\r\n"},
       ProcessOutcome{},
       {kQuery, kEnable},
       "",
       "DirectPlay включён"},
      {"other language",
       ProcessOutcome{0, "Состояние : Включен\r\n"},
       ProcessOutcome{},
       {kQuery, kEnable},
       "",
       "DirectPlay включён"},
      {"other case",
       ProcessOutcome{0, "State : enabled\r\n"},
       ProcessOutcome{},
       {kQuery, kEnable},
       "",
       "DirectPlay включён"},
      {"failed query with marker ignored exit",
       ProcessOutcome{87, "State : Enabled"},
       ProcessOutcome{},
       {kQuery},
       "",
       "DirectPlay уже включён"},
      {"enable fails",
       ProcessOutcome{0, ""},
       ProcessOutcome{50, "Error: 50\r\n"},
       {kQuery, kEnable},
       "не удалось включить DirectPlay: exit status 50, вывод: Error: 50\r\n",
       ""},
      {"no dism",
       fail("exec: dism: not found"),
       fail("exec: dism: not found"),
       {kQuery, kEnable},
       "не удалось включить DirectPlay: exec: dism: not found, вывод: ",
       ""},
  };
  for (const auto& c : cases) {
    lines.clear();
    answers = {{kQuery, c.query}, {kEnable, c.enable}};
    testing::LogCapture log;
    auto result = app.EnableDirectPlay();
    EXPECT_EQ(ran(), c.ran) << c.name;
    EXPECT_TRUE(noJobFolderLeft()) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name;
      EXPECT_TRUE(log.contains(c.logged)) << c.name << log.text();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.error) << c.name;
    }
  }
}

// Debian has no dism: the real runner can't start it, and that is the enable failure.
TEST_F(ComponentsTest, MissingDismOnThisSystem) {
  platform::linux_impl::LinuxProcesses processes;
  platform::Platform real{fake.folders, fake.registry, processes, fake.machine, fake.desktop};
  App withRealProcesses(real);
  auto result = withRealProcesses.EnableDirectPlay();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("не удалось включить DirectPlay: ")) << result.error().text();
  EXPECT_TRUE(result.error().text().ends_with("No such file or directory, вывод: ")) << result.error().text();
}

TEST_F(ComponentsTest, InstallersRunOnlyWhenNeededPresentAndChecked) {
  // Whose verified manifest lists the installers: the one the last check kept, the caller's (the system
  // program's own), a kept one listing other files only, or none at all.
  enum class Listing { kept, callers, others, none };
  struct Case {
    std::string name;
    bool runtimePresent;
    bool installersPresent;
    Listing listing;
    std::string vcOnDisk;  // what the game folder holds as vcredist_x86.exe ("->" + content: a link to it)
    Result<ProcessOutcome> vcAnswer;
    Result<ProcessOutcome> dxAnswer;
    std::vector<std::string> ran;
    std::string vcError, dxError;  // empty: success
    std::vector<std::string> logged;
  };
  const std::string refused = "установщик не прошёл проверку: ";
  const Case cases[] = {
      {"no redist",
       false, false, Listing::kept, kVcStandIn,
       ProcessOutcome{}, ProcessOutcome{},
       {},
       "", "",
       {"vcredist_x86.exe не найден, пропускаем установку",
        "dxwebsetup.exe не найден, пропускаем установку DirectX"}},
      {"runtime present",
       true, true, Listing::kept, kVcStandIn,
       ProcessOutcome{}, ProcessOutcome{},
       {kRunDx},
       "", "",
       {"VC++ Runtime уже установлен", "Установщик dxwebsetup.exe проверен: SHA-256 " + sha256Hex(kDxStandIn),
        "DirectX установлен/обновлён"}},
      {"both install",
       false, true, Listing::kept, kVcStandIn,
       ProcessOutcome{}, ProcessOutcome{},
       {kRunVc, kRunDx},
       "", "",
       {"VC++ установлен", "DirectX установлен/обновлён"}},
      {"both install on the caller's manifest",
       false, true, Listing::callers, kVcStandIn,
       ProcessOutcome{}, ProcessOutcome{},
       {kRunVc, kRunDx},
       "", "",
       {"VC++ установлен", "DirectX установлен/обновлён"}},
      {"restart asked",
       false, true, Listing::kept, kVcStandIn,
       ProcessOutcome{3010, ""}, ProcessOutcome{1, ""},
       {kRunVc, kRunDx},
       "ошибка установки VC++: exit status 3010", "ошибка установки DirectX: exit status 1",
       {}},
      {"cannot start",
       false, true, Listing::kept, kVcStandIn,
       fail("fork/exec vc: Exec format error"), fail("fork/exec dx: Exec format error"),
       {kRunVc, kRunDx},
       "ошибка установки VC++: fork/exec vc: Exec format error",
       "ошибка установки DirectX: fork/exec dx: Exec format error",
       {}},
      // Something else dropped into the player's folder never runs; the next installer still does.
      {"installer not the listed one",
       false, true, Listing::kept, "dropped by another program",
       ProcessOutcome{}, ProcessOutcome{},
       {kRunDx},
       "ошибка установки VC++: " + refused + "контрольная сумма не совпала: got=" +
           sha256Hex("dropped by another program") + " want=" + sha256Hex(kVcStandIn),
       "",
       {"DirectX установлен/обновлён"}},
      // A link in the installer's place is not followed, even to the very bytes listed.
      {"installer a link",
       false, true, Listing::kept, "->" + kVcStandIn,
       ProcessOutcome{}, ProcessOutcome{},
       {kRunDx},
       "ошибка установки VC++: " + refused + "open " + vcredist + ": Too many levels of symbolic links",
       "",
       {}},
      {"installers not listed",
       false, true, Listing::others, kVcStandIn,
       ProcessOutcome{}, ProcessOutcome{},
       {},
       "ошибка установки VC++: " + refused + "redist/vcredist_x86.exe нет в проверенном манифесте",
       "ошибка установки DirectX: " + refused + "redist/dxwebsetup.exe нет в проверенном манифесте",
       {}},
      {"no verified manifest",
       false, true, Listing::none, kVcStandIn,
       ProcessOutcome{}, ProcessOutcome{},
       {},
       "ошибка установки VC++: " + refused + "нет проверенного манифеста: сначала нужна проверка файлов клиента",
       "ошибка установки DirectX: " + refused + "нет проверенного манифеста: сначала нужна проверка файлов клиента",
       {}},
  };
  const std::map<std::string, std::string> installers = {{"redist/vcredist_x86.exe", kVcStandIn},
                                                         {"redist/dxwebsetup.exe", kDxStandIn}};
  for (const auto& c : cases) {
    fs::remove_all(game);
    fs::remove_all(fake.folders.systemFolder());
    fs::remove_all(fake.folders.appData());
    fake.registry.values.clear();
    lines.clear();
    if (c.listing == Listing::kept) acceptListing(installers);
    if (c.listing == Listing::others) acceptListing({{"MTA/core.dll", "core"}});
    if (c.runtimePresent) writeFile(fake.folders.systemFolder() / "vcruntime140.dll", "dll");
    if (c.installersPresent) {
      if (c.vcOnDisk.starts_with("->")) {
        writeFile(fake.dir / "elsewhere.exe", c.vcOnDisk.substr(2));
        fs::create_directories(game / "redist");
        fs::create_symlink(fake.dir / "elsewhere.exe", vcredist);
      } else {
        writeFile(vcredist, c.vcOnDisk);
      }
      writeFile(dxsetup, kDxStandIn);
    }
    answers = {{kRunVc, c.vcAnswer}, {kRunDx, c.dxAnswer}};
    testing::LogCapture log;
    const ClientManifest callers = listing(installers);
    const bool own = c.listing == Listing::callers;
    auto vcResult = own ? app.EnsureVCppRedistributable(game.string(), callers)
                        : app.EnsureVCppRedistributable(game.string());
    auto dxResult = own ? app.EnsureDirectX(game.string(), callers) : app.EnsureDirectX(game.string());
    EXPECT_EQ(ran(), c.ran) << c.name;
    EXPECT_EQ(vcResult ? "" : vcResult.error().text(), c.vcError) << c.name;
    EXPECT_EQ(dxResult ? "" : dxResult.error().text(), c.dxError) << c.name;
    for (const auto& text : c.logged) EXPECT_TRUE(log.contains(text)) << c.name << ": " << text;
    EXPECT_TRUE(!fs::exists(fake.folders.adminOnly()) || noJobFolderLeft()) << c.name;
  }
}

// The installer is replaced on disk after its check, just before it is started (as another program could):
// what starts is still the checked copy.
TEST_F(ComponentsTest, AnInstallerSwappedAfterItsCheckIsNotWhatRuns) {
  listBothInstallers();
  writeFile(dxsetup, kDxStandIn);
  std::string ran;
  fake.processes.script = [&](const ProcessCommand& process) -> Result<ProcessOutcome> {
    writeFile(dxsetup, "swapped in after the check");
    ran = line(process);
    return ProcessOutcome{};
  };
  ASSERT_TRUE(app.EnsureDirectX(game.string()));
  EXPECT_EQ(ran, kRunDx);
  EXPECT_EQ(testing::readFile(dxsetup), "swapped in after the check");
}

// The real process starter, with a hook run just before each start and the output of each run kept.
class HookedProcesses : public platform::linux_impl::LinuxProcesses {
 public:
  Result<ProcessOutcome> runAndWait(const ProcessCommand& process) override {
    beforeStart();
    auto outcome = LinuxProcesses::runAndWait(process);
    if (outcome) outputs.push_back(outcome->output);
    return outcome;
  }
  std::function<void()> beforeStart;
  std::vector<std::string> outputs;
};

// A real installer stand-in, listed by the manifest, replaced in the game folder after its check: what runs
// is the checked image, from its copy in a job folder outside the game folder, in that folder, with the
// fixed environment and nothing of the launcher's own; the job folder is gone afterwards.
TEST_F(ComponentsTest, AnInstallerRunsFromItsCheckedCopyWithTheFixedEnvironment) {
  const std::string image = testing::readFile(RECORD_IMAGE);
  ASSERT_FALSE(image.empty());
  writeFile(dxsetup, image);
  fs::permissions(dxsetup, fs::perms(0755));
  acceptListing({{"redist/dxwebsetup.exe", image}});
  HookedProcesses processes;
  const std::string swapped = "#!/bin/sh\ntouch \"$0.swapped-ran\"\n";
  processes.beforeStart = [&] {
    writeFile(game / "swap", swapped);
    fs::permissions(game / "swap", fs::perms(0755));
    fs::rename(game / "swap", dxsetup);
  };
  platform::Platform real{fake.folders, fake.registry, processes, fake.machine, fake.desktop};
  App withRealProcesses(real);
  ASSERT_TRUE(withRealProcesses.EnsureDirectX(game.string()));

  ASSERT_EQ(processes.outputs.size(), 1u);
  std::istringstream record(processes.outputs[0]);
  std::string item, exe, cwd;
  std::vector<std::string> env;
  while (std::getline(record, item)) {
    if (item.starts_with("exe ")) exe = item.substr(4);
    if (item.starts_with("cwd ")) cwd = item.substr(4);
    if (item.starts_with("env ")) env.push_back(item.substr(4));
  }
  const fs::path job = fs::path(exe).parent_path();
  EXPECT_EQ(fs::path(exe).filename(), "dxwebsetup.exe");
  EXPECT_EQ(job.parent_path(), fake.folders.adminOnly()) << exe;
  EXPECT_TRUE(job.filename().string().starts_with("job-")) << exe;
  EXPECT_EQ(cwd, job.string());
  EXPECT_EQ(env, platform::systemStepEnvironment(job / "temp"));
  EXPECT_EQ(testing::readFile(dxsetup), swapped);
  EXPECT_FALSE(fs::exists(dxsetup + ".swapped-ran"));
  EXPECT_TRUE(noJobFolderLeft());
}

TEST_F(ComponentsTest, FinalizationStopsOnlyForTheFolderTheRegistryAndTheMirror) {
  writeFile(game / "models" / "gta3.img", "img");
  writeFile(game / "gta_sa.exe", "gta");
  writeFile(dxsetup, kDxStandIn);
  listBothInstallers();
  answers[kEnable] = ProcessOutcome{740, "elevation required"};
  answers[kRunDx] = ProcessOutcome{1, ""};

  testing::LogCapture log;
  ASSERT_TRUE(app.FinalizeInstallation(game.string()));
  EXPECT_EQ(ran(), (std::vector<std::string>{kQuery, kEnable, kRunDx}));
  EXPECT_EQ(fake.registry.values.size(), 4u);  // the client's three keys and the launcher's own
  EXPECT_EQ(testing::readFile(fake.folders.programDataRoot() / "gta_sa.exe"), "gta");
  for (const char* text : {"Финализация установки...",
                           "Ошибка включения DirectPlay: не удалось включить DirectPlay: exit status 740",
                           "vcredist_x86.exe не найден, пропускаем установку",
                           "Ошибка установки DirectX: ошибка установки DirectX: exit status 1",
                           "Финализация установки завершена."})
    EXPECT_TRUE(log.contains(text)) << text << "\n" << log.text();
}

TEST_F(ComponentsTest, FinalizationAndPreparationStopEarly) {
  struct Case {
    std::string name;
    bool prepare;
    bool gameThere;
    bool registryFails;
    bool mirrorFails;
    std::string error;
    std::string logged;
  };
  const std::string folder = game.string();
  const std::string mirrorPath = fake.folders.programDataRoot().string();
  const Case cases[] = {
      {"finalize: no gta3.img", false, false, false, false, "gta3.img не найден — игра не скачана полностью", ""},
      {"prepare: no gta3.img", true, false, false, false, "gta3.img не найден в " + folder + " — это не папка GTA SA",
       ""},
      {"finalize: registry", false, true, true, false, "не удалось создать ключ 1.7: Access is denied.",
       "Ошибка записи ключей реестра: не удалось создать ключ 1.7: Access is denied."},
      {"prepare: registry", true, true, true, false, "не удалось создать ключ 1.7: Access is denied.",
       "Ошибка записи ключей реестра: не удалось создать ключ 1.7: Access is denied."},
      {"finalize: mirror", false, true, false, true,
       "не создать " + mirrorPath + ": mkdir " + mirrorPath + ": Not a directory",
       "Ошибка копирования в ProgramData: не создать " + mirrorPath},
  };
  for (const auto& c : cases) {
    fs::remove_all(game);
    fs::remove_all(fake.folders.programDataRoot());
    fake.registry.values.clear();
    fake.registry.createdKeys.clear();
    lines.clear();
    fake.processes.started.clear();
    writeFile(game / "gta_sa.exe", "gta");
    if (c.gameThere) writeFile(game / "models" / "gta3.img", "img");
    fake.registry.failingKeys.clear();
    if (c.registryFails)
      fake.registry.failingKeys = {"SOFTWARE\\WOW6432Node\\Multi Theft Auto: San Andreas All\\1.7"};
    if (c.mirrorFails) writeFile(fake.folders.programDataRoot(), "a file");

    testing::LogCapture log;
    auto result = c.prepare ? app.PrepareSystem(folder) : app.FinalizeInstallation(folder);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
    EXPECT_TRUE(fake.processes.started.empty()) << c.name;
    if (!c.mirrorFails) {
      EXPECT_FALSE(fs::exists(fake.folders.programDataRoot())) << c.name;
    }
    if (!c.gameThere) {
      EXPECT_TRUE(fake.registry.createdKeys.empty()) << c.name;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
    }
    EXPECT_TRUE(log.contains(c.prepare ? "Начинаем подготовку системы..." : "Финализация установки..."))
        << c.name;
  }
}

TEST_F(ComponentsTest, PreparationLeavesTheMirrorAlone) {
  writeFile(game / "models" / "gta3.img", "img");
  writeFile(game / "gta_sa.exe", "gta");
  answers[kQuery] = ProcessOutcome{0, "State : Enabled"};
  testing::LogCapture log;
  ASSERT_TRUE(app.PrepareSystem(game.string()));
  EXPECT_EQ(ran(), std::vector<std::string>{kQuery});
  EXPECT_EQ(fake.registry.values.size(), 3u);
  EXPECT_FALSE(fs::exists(fake.folders.programDataRoot()));
  EXPECT_TRUE(log.contains("Подготовка системы завершена успешно!"));
}

// The page learns each step as it begins, so a component installer that runs for minutes is named on screen
// while it runs, with the steps already behind it counted.
TEST_F(ComponentsTest, EachStepIsNamedToThePageBeforeItRuns) {
  testing::RecordingShell shell;
  app.startup(&shell);
  writeFile(game / "models" / "gta3.img", "img");
  writeFile(vcredist, kVcStandIn);
  writeFile(dxsetup, kDxStandIn);
  listBothInstallers();
  std::vector<std::string> announcedAtStart;  // the last step announced when each program started
  fake.processes.script = [&](const ProcessCommand&) -> Result<ProcessOutcome> {
    announcedAtStart.push_back(shell.stages().back().value("item", ""));
    return ProcessOutcome{};
  };
  auto items = [&] {
    std::vector<std::string> out;
    for (const auto& e : shell.stages())
      out.push_back(e.value("item", "") + " " + e.at("done").dump() + "/" + e.at("total").dump());
    return out;
  };

  ASSERT_TRUE(app.FinalizeInstallation(game.string()));
  EXPECT_EQ(items(), (std::vector<std::string>{"registry 0/5", "shared_files 1/5", "directplay 2/5", "vcredist 3/5",
                                               "directx 4/5"}));
  EXPECT_EQ(announcedAtStart, (std::vector<std::string>{"directplay", "directplay", "vcredist", "directx"}));
  for (const auto& e : shell.stages()) {
    EXPECT_EQ(e.at("stage"), "finalising");
    EXPECT_EQ(e.at("unit"), "steps");
  }

  const std::size_t before = shell.stages().size();
  ASSERT_TRUE(app.PrepareSystem(game.string()));
  std::vector<std::string> all = items();
  std::vector<std::string> prepared(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(prepared, (std::vector<std::string>{"registry 0/4", "directplay 1/4", "vcredist 2/4", "directx 3/4"}));
}

}  // namespace
}  // namespace varnok

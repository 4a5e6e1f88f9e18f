#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>

#include "app/app.h"
#include "common/crypto.h"
#include "common/highest_accepted.h"
#include "environment/components.h"
#include "environment/system_request.h"
#include "platform/linux/linux_platform.h"
#include "service/update_service.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/recording_shell.h"
#include "support/test_signer.h"
#include "system/prepare_job.h"
#include "update/verified_manifest.h"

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

// These lines serve twice, as the expected order of runs and as the keys of answers. They must
// match what line() builds to the letter: a reply stored under a differing key is not found, and
// the program then seems to exit 0 with no output.
const std::string kQuery = "dism /online /Get-FeatureInfo /FeatureName:DirectPlay";
const std::string kVcStandIn = "vcredist stand-in";
const std::string kDxStandIn = "dxwebsetup stand-in";
const std::string kRunVc = "[" + kVcStandIn + "] /quiet /norestart";
const std::string kRunDx = "[" + kDxStandIn + "] /Q";
const std::string kEnable = "dism /online /Enable-Feature /FeatureName:DirectPlay /All /NoRestart";

class ComponentsTest : public ::testing::Test {
 protected:
  // Declaration order matters here: app is built on fake.platform, game on the temporary
  // directory, and the two installer paths on game.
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
    ASSERT_TRUE(testing::keepVerifiedListing(fake.platform, signer, files, version));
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
  // The system program's steps, here on the manifest the launcher kept (the system program checks the same
  // bytes again itself).
  Status systemSteps(const std::string& folder) {
    return prepareSystemSteps(fake.platform, deployedService(fake.platform.machine),
                              lastVerifiedManifest(fake.platform), folder);
  }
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
  platform::Platform real{fake.folders, fake.registry, fake.userRegistry, fake.systemStore, processes, fake.machine, fake.desktop};
  App withRealProcesses(real);
  auto result = withRealProcesses.EnableDirectPlay();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("не удалось включить DirectPlay: ")) << result.error().text();
  EXPECT_TRUE(result.error().text().ends_with("No such file or directory, вывод: ")) << result.error().text();
}

TEST_F(ComponentsTest, InstallersRunOnlyWhenNeededPresentAndChecked) {
  // Whose verified manifest lists the installers: the one the last check kept, the one the system program
  // holds (read and checked itself), a kept one listing other files only, or none at all.
  enum class Listing { kept, held, others, none };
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
       false, true, Listing::held, kVcStandIn,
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
    // The system program goes by the manifest it read and checked itself, the launcher by the one it kept.
    const Result<ClientManifest> verified =
        c.listing == Listing::held ? Result<ClientManifest>(listing(installers)) : lastVerifiedManifest(fake.platform);
    const UpdateService service = deployedService(fake.platform.machine);
    auto vcResult = ensureVCppRedistributable(fake.platform, service, verified, game.string());
    auto dxResult = ensureDirectX(fake.platform, service, verified, game.string());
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
    // The script is called at the moment of the start, when the check is already over. The swap
    // comes before line() reads the program, so a start from the path in the game folder would
    // show the new content.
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
  platform::Platform real{fake.folders, fake.registry, fake.userRegistry, fake.systemStore, processes, fake.machine, fake.desktop};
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

TEST_F(ComponentsTest, TheSystemStepsStopOnlyForTheRegistryAndTheMirror) {
  writeFile(game / "models" / "gta3.img", "img");
  writeFile(game / "gta_sa.exe", "gta");
  writeFile(dxsetup, kDxStandIn);
  listBothInstallers();
  answers[kEnable] = ProcessOutcome{740, "elevation required"};
  answers[kRunDx] = ProcessOutcome{1, ""};

  testing::LogCapture log;
  ASSERT_TRUE(systemSteps(game.string()));
  EXPECT_EQ(ran(), (std::vector<std::string>{kQuery, kEnable, kRunDx}));
  EXPECT_EQ(fake.registry.values.size(), 3u);  // the client's three keys
  EXPECT_EQ(testing::readFile(fake.folders.programDataRoot() / "gta_sa.exe"), "gta");
  // Neither failed component is taken for done.
  EXPECT_TRUE(fake.systemStore.values[kAcceptedKey].empty());
  for (const char* text : {"Ошибка включения DirectPlay: не удалось включить DirectPlay: exit status 740",
                           "vcredist_x86.exe не найден, пропускаем установку",
                           "Ошибка установки DirectX: ошибка установки DirectX: exit status 1"})
    EXPECT_TRUE(log.contains(text)) << text << "\n" << log.text();
}

TEST_F(ComponentsTest, FinalizationPreparationAndTheSystemStepsStopEarly) {
  struct Case {
    std::string name;
    std::function<Status()> run;
    bool gameThere;
    bool registryFails;
    bool mirrorFails;
    std::string error;
    std::string logged;
  };
  const std::string folder = game.string();
  const std::string mirrorPath = fake.folders.programDataRoot().string();
  auto finalize = [&] { return app.FinalizeInstallation(folder); };
  auto prepare = [&] { return app.PrepareSystem(folder); };
  auto steps = [&] { return systemSteps(folder); };
  const Case cases[] = {
      {"finalize: no gta3.img", finalize, false, false, false, "gta3.img не найден — игра не скачана полностью",
       "Финализация установки..."},
      {"prepare: no gta3.img", prepare, false, false, false,
       "gta3.img не найден в " + folder + " — это не папка GTA SA", "Начинаем подготовку системы..."},
      {"steps: registry", steps, true, true, false, "не удалось создать ключ 1.7: Access is denied.",
       "Ошибка записи ключей реестра: не удалось создать ключ 1.7: Access is denied."},
      {"steps: mirror", steps, true, false, true,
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
    auto result = c.run();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
    EXPECT_TRUE(fake.processes.started.empty()) << c.name;
    EXPECT_TRUE(fake.processes.elevated.empty()) << c.name;
    if (!c.mirrorFails) {
      EXPECT_FALSE(fs::exists(fake.folders.programDataRoot())) << c.name;
    }
    if (!c.gameThere) {
      EXPECT_TRUE(fake.registry.createdKeys.empty()) << c.name;
    }
    EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
  }
}

// The launcher runs as the player and asks for administrator rights only when the system steps have something
// to do; what they did (the registry, the mirror, what the system program recorded) is what tells it.
class SystemRequestTest : public ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    writeFile(game / "models" / "gta3.img", "img");
    writeFile(game / "gta_sa.exe", "gta");
    writeFile(vcredist, kVcStandIn);
    writeFile(dxsetup, kDxStandIn);
    listBothInstallers();
  }
  std::vector<std::string> due(SystemSteps steps = SystemSteps::withMirror) {
    return systemStepsDue(fake.platform, lastVerifiedManifest(fake.platform), game.string(), steps);
  }
  // The system program's job, done here on the same doubles: what a prepared machine has.
  void prepareAsTheSystemProgramWould() {
    answers[kQuery] = ProcessOutcome{0, "State : Enabled"};
    ASSERT_TRUE(systemSteps(game.string()));
    writeFile(fake.folders.systemFolder() / "vcruntime140.dll", "runtime");
  }
};

TEST_F(SystemRequestTest, APreparedMachineHasNothingDueAndStartsNothing) {
  EXPECT_EQ(due(), (std::vector<std::string>{"ключи реестра клиента", "общие файлы в ProgramData", "DirectPlay",
                                             "Visual C++", "DirectX"}));
  prepareAsTheSystemProgramWould();
  EXPECT_EQ(due(), std::vector<std::string>{});

  testing::LogCapture log;
  ASSERT_TRUE(app.FinalizeInstallation(game.string()));
  ASSERT_TRUE(app.PrepareSystem(game.string()));
  EXPECT_TRUE(fake.processes.elevated.empty());
  EXPECT_TRUE(log.contains("Система уже подготовлена")) << log.text();

  // Each kind of change makes its own step due again.
  writeFile(game / "MTA" / "core.dll", "a newer core");
  EXPECT_EQ(due(), std::vector<std::string>{"общие файлы в ProgramData"});
  EXPECT_EQ(due(SystemSteps::withoutMirror), std::vector<std::string>{});
  fake.registry.values["SOFTWARE\\WOW6432Node\\Rockstar Games\\GTA San Andreas\\Installation"]["InstallDir"] = "C:\\x";
  fake.systemStore.values[kAcceptedKey].erase(kDirectPlayName);
  acceptListing({{"redist/vcredist_x86.exe", kVcStandIn}, {"redist/dxwebsetup.exe", "a newer dxwebsetup"}}, 2);
  EXPECT_EQ(due(SystemSteps::withoutMirror),
            (std::vector<std::string>{"ключи реестра клиента", "DirectPlay", "DirectX"}));
}

TEST_F(SystemRequestTest, AnInstallerTheManifestDoesNotListIsNeverDue) {
  acceptListing({}, 2);
  EXPECT_EQ(due(), (std::vector<std::string>{"ключи реестра клиента", "общие файлы в ProgramData", "DirectPlay"}));
}

TEST_F(SystemRequestTest, SomethingDueStartsTheSystemProgramOnceWithTheVerifiedManifestBeside) {
  testing::RecordingShell shell;
  app.startup(&shell);
  std::string stageAtStart;
  fake.processes.elevatedScript = [&](const std::vector<std::string>&) -> Result<platform::ElevatedOutcome> {
    stageAtStart = shell.stages().back().dump();
    return platform::ElevatedOutcome{};
  };
  ASSERT_TRUE(app.FinalizeInstallation(game.string()));
  ASSERT_EQ(fake.processes.elevated.size(), 1u);
  const std::vector<std::string>& words = fake.processes.elevated[0];
  ASSERT_GE(words.size(), 3u);
  EXPECT_EQ(words[0], "/opt/varnok/varnok-system");
  EXPECT_EQ(words[1], "prepare");
  EXPECT_EQ(words[2], game.string());
  // A development build names its places; the system program reads no environment.
  EXPECT_NE(std::find(words.begin(), words.end(), "--program-data=" + fake.folders.programDataRoot().string()),
            words.end());
  EXPECT_EQ(stageAtStart, R"({"done":0,"item":"system","stage":"finalising","total":1,"unit":"steps"})");
  EXPECT_EQ(testing::readFile(game / std::string(kGameFolderManifestName)),
            lastVerifiedManifestBytes(fake.platform).value());
  // The launcher itself ran nothing with the rights it does not have, and made the game's runtime folders.
  EXPECT_TRUE(fake.processes.started.empty());
  EXPECT_TRUE(fs::is_directory(game / "MTA" / "logs"));
}

TEST_F(SystemRequestTest, ADeclinedPromptOrAFailedJobIsSaidPlainly) {
  struct Case {
    platform::ElevatedOutcome outcome;
    std::string error;
  };
  const Case cases[] = {
      {{.declined = true, .exitCode = 0, .output = {}},
       "подготовка системы не выполнена: запуск с правами администратора не разрешён. Не сделано: ключи реестра "
       "клиента, DirectPlay, Visual C++, DirectX. Без этого игра может не запуститься или работать с ошибками; "
       "подготовка будет предложена снова после следующей загрузки файлов игры"},
      {{.declined = false, .exitCode = 1, .output = "log line\nподпись манифеста в папке игры недействительна\n"},
       "подготовка системы не удалась (код 1): подпись манифеста в папке игры недействительна"},
  };
  for (const Case& c : cases) {
    fake.processes.elevatedScript = [&](const std::vector<std::string>&) -> Result<platform::ElevatedOutcome> {
      return c.outcome;
    };
    fs::remove_all(fake.folders.programDataRoot());
    auto finalized = app.FinalizeInstallation(game.string());
    ASSERT_FALSE(finalized) << c.error;
    EXPECT_EQ(finalized.error().text(), c.error);
    // The mirror's folder is one the player may write here: the launcher kept it itself and asked no one.
    EXPECT_TRUE(fs::is_directory(fake.folders.programDataRoot())) << c.error;
  }
}

}  // namespace
}  // namespace varnok

#include "system/system_program.h"

#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/text_path.h"
#include "log/log.h"
#include "selfupdate/replace_launcher.h"
#include "system/game_folder_check.h"
#include "system/prepare_job.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// The machine's folders as the system program sees them: fixed places or a development build's overrides,
// never the environment. The player's own folders (the desktop, the temporary folder) stand for the
// program's data folder, where nothing of the player's is.
class MachineFolders : public platform::Folders {
 public:
  MachineFolders(platform::MachinePlaces places, platform::Folders& system)
      : places_(std::move(places)), system_(system) {}
  fs::path appData() const override { return places_.dataFolder; }
  fs::path desktop() const override { return places_.dataFolder; }
  fs::path temp() const override { return places_.dataFolder; }
  fs::path programDataRoot() const override { return places_.programDataRoot; }
  fs::path systemFolder() const override { return places_.systemFolder; }
  Result<fs::path> adminOnlyFolder() const override { return system_.adminOnlyFolder(); }

 private:
  platform::MachinePlaces places_;
  platform::Folders& system_;
};

struct CommandLine {
  std::string job;
  fs::path folder;
  platform::MachinePlaces places;
};

#ifdef VARNOK_TEST_HOOKS
// Takes "--name=PATH" into `place`; false when the word is no such override.
bool takeOverride(const std::string& word, std::string_view name, fs::path& place) {
  const std::string prefix = fmt::format("--{}=", name);
  if (!word.starts_with(prefix) || word.size() == prefix.size()) return false;
  place = toPath(word.substr(prefix.size()));
  return true;
}
#endif

Result<CommandLine> parse(const std::vector<std::string>& words) {
  if (words.size() < 2) return fail("нужны задание и папка: varnok-system ЗАДАНИЕ ПАПКА");
  CommandLine line{words[0], toPath(words[1]), platform::machinePlaces()};
  for (std::size_t i = 2; i < words.size(); ++i) {
#ifdef VARNOK_TEST_HOOKS
    auto& places = line.places;
    if (takeOverride(words[i], "program-data", places.programDataRoot) ||
        takeOverride(words[i], "system-folder", places.systemFolder) ||
        takeOverride(words[i], "registry", places.registryFile) || takeOverride(words[i], "store", places.storeFile))
      continue;
#endif
    return fail(fmt::format("лишний аргумент: {}", words[i]));
  }
  if (line.places.storeFile != platform::machinePlaces().storeFile)
    line.places.dataFolder = line.places.storeFile.parent_path();
  return line;
}

const SystemJob* findJob(const std::string& name) {
  for (const SystemJob& job : systemJobs())
    if (name == job.name) return &job;
  return nullptr;
}

// The "update-launcher" job: the launcher staged in the job's folder takes the place of the one installed
// beside this program. The install folder is this program's own, never a word of the launcher's, and the
// staged bytes count only through the signed version document, checked against this program's store.
Status runUpdateLauncherJob(SystemJobContext& context) {
  auto self = context.platform.processes.executablePath();
  if (!self) return fail(Error::wrap("не найти папку установки лаунчера", self.error()));
  return installStagedLauncher(context.folder, self->parent_path(), context.platform.systemStore);
}

}  // namespace

const std::vector<SystemJob>& systemJobs() {
  static const std::vector<SystemJob> jobs = {
      {"prepare", checkGameFolder, runPrepareJob},
      {"update-launcher", checkStagingFolder, runUpdateLauncherJob},
  };
  return jobs;
}

int runSystemProgram(const std::vector<std::string>& words, std::ostream& errors) {
  auto line = parse(words);
  if (!line) {
    errors << line.error().text() << '\n';
    return 2;
  }
  const SystemJob* job = findJob(line->job);
  if (!job) {
    std::string known;
    for (const SystemJob& each : systemJobs()) known += fmt::format("{}«{}»", known.empty() ? "" : ", ", each.name);
    errors << fmt::format("неизвестное задание «{}»; известные: {}", line->job, known) << '\n';
    return 2;
  }
  if (auto checked = job->checkFolder(line->folder); !checked) {
    errors << checked.error().text() << '\n';
    return 1;
  }

  platform::Platform& system = platform::systemPlatform();
  MachineFolders folders(line->places, system.folders);
  std::unique_ptr<platform::Registry> registry = platform::openMachineRegistry(line->places.registryFile);
  auto store = platform::openSystemStore(line->places.storeFile);
  if (!store) {
    errors << "хранилище системной программы недоступно: " << store.error().text() << '\n';
    return 1;
  }
  platform::Platform machine{folders, *registry, *registry, **store, system.processes, system.machine, system.desktop};
  SystemJobContext context{machine, line->folder};
  logf("Задание «{}» для {}", job->name, toText(line->folder));
  if (auto done = job->run(context); !done) {
    errors << done.error().text() << '\n';
    return 1;
  }
  logf("✅ Задание «{}» выполнено", job->name);
  return 0;
}

}  // namespace varnok

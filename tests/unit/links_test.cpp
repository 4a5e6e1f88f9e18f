// A link planted in the game folder or in the mirror's path, pointing to a folder of someone else's: no
// walk, removal, copy or write of the launcher goes through it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "app/app.h"
#include "common/files.h"
#include "environment/mirror.h"
#include "settings/settings.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "update/client_paths.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Every file below `root` with its content.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
  // Paths are relative and written with forward slashes, so two snapshots compare as plain maps.
  // The iterator does not descend into linked folders by default, so the snapshot itself stays
  // below `root`.
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) found[entry.path().lexically_relative(root).generic_string()] = readFile(entry.path());
  return found;
}

struct Folders {
  fs::path game, mirror, outside;
};

// `plant` runs before the snapshot of `outside` and `run` after it, so whatever `run` changes
// there shows up in the comparison.
struct LinkCase {
  const char* name;
  // Plants the files and the link to `outside`.
  std::function<void(const Folders&)> plant;
  // Runs the operation and checks what it did on its own side.
  std::function<void(App&, const Folders&)> run;
};

// The parent folders are made first, since creating a link does not make them. The target may be a
// file or a folder.
void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

// Each case sets a link where one operation would walk, delete, copy or write. The lambdas check
// only the launcher's own folders, and the test's loop compares `outside` for all of them.
const LinkCase kCases[] = {
    {"cleanup removes the link itself",
     [](const Folders& f) {
       writeFile(f.game / ".varnok-client", "");
       link(f.outside, f.game / "MTA" / "linked");
     },
     [](App& app, const Folders& f) {
       // The list names only MTA/core.dll, so the link is an extra entry and has to go, without
       // its target being emptied.
       ASSERT_TRUE(app.CleanupFiles(f.game.string(), {{"MTA/core.dll", "", 1}}));
       std::error_code ec;
       EXPECT_EQ(platform::entryKind(f.game / "MTA" / "linked", ec), platform::EntryKind::missing);
     }},
    {"reset of the install-once files", [](const Folders& f) { link(f.outside, f.game / "MTA"); },
     [](App& app, const Folders&) { ASSERT_TRUE(app.ResetInstallOnceFiles()); }},
    {"check's and download's path of a listed file", [](const Folders& f) { link(f.outside, f.game / "MTA"); },
     [](App&, const Folders& f) {
       auto path = clientFilePath(f.game, "MTA/coreconfig.xml");
       ASSERT_FALSE(path);
       // The error names the link itself, which is a parent of the file, so checking only the last
       // part of the path would not be enough.
       EXPECT_EQ(path.error().text(),
                 "путь файла MTA/coreconfig.xml проходит через ссылку " + (f.game / "MTA").string());
     }},
    {"staging removal",
     [](const Folders& f) {
       writeFile(f.game.parent_path() / ".staging" / "MTA" / "core.dll", "new");
       link(f.outside, f.game.parent_path() / ".staging" / "MTA" / "linked");
     },
     [](App&, const Folders& f) {
       removeTree(f.game.parent_path() / ".staging");
       // `symlink_status` looks at the entry itself. A plain `exists` would follow a link, and one
       // left with a missing target would pass as gone.
       EXPECT_FALSE(fs::exists(fs::symlink_status(f.game.parent_path() / ".staging")));
     }},
    {"mirror, link in the game folder",
     [](const Folders& f) {
       // An ordinary file beside the links shows that the mirror is still made and that only the
       // linked entries are left out. MTA/data/a.txt becomes data/a.txt, as the mirror has no MTA
       // level.
       writeFile(f.game / "MTA" / "data" / "a.txt", "core");
       link(f.outside / "coreconfig.xml", f.game / "MTA" / "data" / "taken.xml");
       link(f.outside / "coreconfig.xml", f.game / "MTA" / "taken.dll");
     },
     [](App& app, const Folders& f) {
       ASSERT_TRUE(app.EnsureProgramDataCore(f.game.string()));
       EXPECT_EQ(readFile(f.mirror / "data" / "a.txt"), "core");
       EXPECT_FALSE(fs::exists(fs::symlink_status(f.mirror / "data" / "taken.xml")));
       EXPECT_FALSE(fs::exists(fs::symlink_status(f.mirror / "taken.dll")));
     }},
    {"mirror, link in the mirror",
     [](const Folders& f) {
       // Copied through the links, a.txt would turn up in `outside` and "the game's" would replace
       // the text of its coreconfig.xml. The snapshot would show both.
       writeFile(f.game / "MTA" / "data" / "a.txt", "core");
       writeFile(f.game / "MTA" / "coreconfig.xml", "the game's");
       link(f.outside, f.mirror / "data");
       link(f.outside / "coreconfig.xml", f.mirror / "coreconfig.xml");
     },
     [](App& app, const Folders& f) { ASSERT_TRUE(app.EnsureProgramDataCore(f.game.string())); }},
    {"runtime folders", [](const Folders& f) { link(f.outside, f.game / "mods" / "deathmatch" / "priv"); },
     [](App& app, const Folders& f) {
       ASSERT_TRUE(app.EnsureRuntimeDirs(f.game.string()));
       EXPECT_TRUE(fs::is_directory(fs::symlink_status(f.game / "MTA" / "logs")));
     }},
};

TEST(Links, NoOperationReachesWhatALinkPointsTo) {
  for (const LinkCase& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::FakePlatform fake;
    testing::LogCapture log;
    // A temporary folder of its own, apart from the game and the mirror, so that only a link leads
    // there.
    testing::TempDir outsideDir;
    Folders f{fake.dir / "game", fake.folders.programDataRoot(), outsideDir.path()};
    fs::create_directories(f.game);
    fs::create_directories(f.mirror);
    writeFile(f.outside / "coreconfig.xml", "someone else's");
    writeFile(f.outside / "data" / "keep.txt", "someone else's too");
    // ResetInstallOnceFiles takes no folder, so the launcher has to know the game folder from its
    // settings.
    writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(f.game.string()));
    c.plant(f);
    const auto before = filesBelow(f.outside);

    App app{fake.platform};
    // An ASSERT that fails inside the lambda leaves only the lambda, so the comparison below still
    // runs for that case.
    c.run(app, f);
    EXPECT_EQ(filesBelow(f.outside), before);
  }
}

// A link planted above the mirror's own folder, where anyone may create folders (on Windows the program-data
// folder): nothing is made or written through it, and it makes the launcher ask for nothing more.
TEST(Links, NoMirrorIsMadeThroughALinkAboveIt) {
  // Puts the mirror three levels below the program-data folder, which leaves room for a link above
  // the mirror's own folder. Only the folders are replaced: the platform built below shares every
  // other fake.
  struct DeepMirror : testing::FakeFolders {
    explicit DeepMirror(const fs::path& root) : FakeFolders(root), programData(root / "ProgramData") {}
    fs::path programDataRoot() const override {
      return programData / "MTA San Andreas All" / "1.7" / "GTA San Andreas";
    }
    fs::path programData;
  };
  testing::FakePlatform fake;
  DeepMirror folders(fake.dir.path());
  platform::Platform deep{folders,        fake.registry, fake.userRegistry, fake.systemStore,
                          fake.processes, fake.machine,  fake.desktop};
  testing::TempDir outside;
  writeFile(outside / "keep.txt", "someone else's");
  const fs::path game = fake.dir / "game";
  writeFile(game / "gta_sa.exe", "gta");
  writeFile(game / "MTA" / "core.dll", "core");
  fs::create_directories(folders.programData);
  // The link stands at the first of the three levels, so making the remaining two by following it
  // would create folders in `outside`.
  fs::create_directory_symlink(outside.path(), folders.programData / "MTA San Andreas All");

  App app{deep};
  auto result = app.EnsureProgramDataCore(game.string());
  ASSERT_FALSE(result);
  // Creation must stop at the link, so the error names that level and not a deeper one. No links
  // form a loop here: POSIX systems also give this error for a link met where following is
  // forbidden.
  EXPECT_EQ(result.error().text(), "не создать " + folders.programDataRoot().string() + ": mkdir " +
                                       (folders.programData / "MTA San Andreas All").string() +
                                       ": Too many levels of symbolic links");
  EXPECT_EQ(filesBelow(outside.path()), (std::map<std::string, std::string>{{"keep.txt", "someone else's"}}));
  // The mirror does not exist, yet no update may be called for, or the launcher would go on asking
  // for one it cannot make.
  EXPECT_FALSE(mirrorNeedsUpdate(game, folders.programDataRoot()));
}

}  // namespace
}  // namespace varnok

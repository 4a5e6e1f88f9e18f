// Room on the disk, on a small file system of the test's own: a tmpfs of a fixed size, mounted in a mount
// namespace of the test's own, so nothing of it is seen outside and nothing outside fills it. Each test runs
// again in a child process in that namespace (mounting needs root, as the tests here and in CI run).

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "delta/large_file_fetch.h"
#include "integration/devservice_fixture.h"
#include "service/http_client.h"
#include "settings/settings.h"
#include "support/recording_shell.h"
#include "service/update_service.h"

extern char** environ;

namespace varnok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::writeFile;

constexpr const char* kSmallDiskVariable = "VARNOK_TEST_SMALL_DISK";
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr int kCannotMount = 77;

// In the child: the small file system the test runs on. In the test's own process: runs the test again in a
// child, in a mount namespace of its own with a tmpfs of `bytes` mounted on a temporary folder, waits for it
// and takes on its outcome; then none. Where the system lets no test mount, the test is skipped and says why.
std::optional<fs::path> smallDisk(std::int64_t bytes) {
  if (const char* folder = std::getenv(kSmallDiskVariable); folder && *folder) return fs::path(folder);

  testing::TempDir mountPoint;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Everything the child needs is made before the fork: after it, only system calls.
  const std::string filter = fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name());
  const std::string target = mountPoint.path().string();
  const std::string options = fmt::format("size={}", bytes);
  const std::string variable = fmt::format("{}={}", kSmallDiskVariable, target);
  std::vector<char*> argv{const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
  envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  int why[2];
  if (::pipe(why) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return std::nullopt;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(why[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      int error = errno;
      (void)!::write(why[1], &error, sizeof error);
      ::_exit(kCannotMount);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(why[1]);
  int error = 0;
  const bool toldWhy = ::read(why[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error);
  ::close(why[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount && toldWhy) {
    [&] {
      GTEST_SKIP() << "this system lets the test make no small file system (a tmpfs in a mount namespace of its own): "
                   << std::strerror(error);
    }();
    return std::nullopt;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed on its small file system (its output is above); wait status " << status;
  return std::nullopt;
}

// What the disk holds for its size: the free space as the system tells it.
std::uint64_t freeOn(const fs::path& folder) {
  auto room = platform::volumeRoom(folder);
  EXPECT_TRUE(room) << room.error().text();
  return room ? room->free : 0;
}

// Writes into `folder` until the disk is full.
void fillDisk(const fs::path& folder) {
  std::FILE* file = std::fopen((folder / "filler").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::setvbuf(file, nullptr, _IONBF, 0);
  const std::string block(64 * 1024, 'f');
  while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
  }
  for (std::size_t piece = 2048; piece >= 1; piece /= 2)  // the last pages
    while (std::fwrite(block.data(), 1, piece, file) == piece) {
    }
  std::fclose(file);
}

// The "нужно" and "свободно" of the message, in MB.
struct RoomFigures {
  double need = 0, free = 0;
};
std::optional<RoomFigures> roomFigures(const std::string& text) {
  static const std::regex form(
      R"(^Недостаточно места на диске: нужно (\d+)(?:,(\d))? МБ, свободно (\d+)(?:,(\d))? МБ$)");
  std::smatch found;
  if (!std::regex_match(text, found, form)) return std::nullopt;
  auto number = [&](int whole, int tenth) {
    return std::stod(found[whole].str()) + (found[tenth].matched ? std::stod(found[tenth].str()) / 10 : 0);
  };
  return RoomFigures{number(1, 2), number(3, 4)};
}

// A shell that fills the disk once the download has brought `after` bytes.
class FillingShell : public testing::RecordingShell {
 public:
  fs::path disk;
  std::int64_t after = 0;
  bool filled = false;
  void emit(const std::string& event, const std::string& payload) override {
    RecordingShell::emit(event, payload);
    if (event != "download:progress" || filled || json::parse(payload).at("loaded").get<std::int64_t>() < after) return;
    filled = true;
    fillDisk(disk);
  }
};

// The launcher, the local service and a released client of random (incompressible) bytes, with the game
// folder on the small disk.
struct OnSmallDisk {
  explicit OnSmallDisk(fs::path disk, std::int64_t bigFile) : disk(std::move(disk)) {
    EXPECT_TRUE(service.ok()) << service.error();
    useServiceForTesting(service.httpsBase(),
                         {.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
    useSignerForTesting(service.publicKeyHex());
    std::string bytes(static_cast<std::size_t>(bigFile), '\0');
    std::FILE* random = std::fopen("/dev/urandom", "rb");
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), random), bytes.size());
    std::fclose(random);
    writeFile(client / "models" / "gta3.img", bytes);
    writeFile(client / "gta_sa.exe", "game");
    EXPECT_EQ(service.publish(client), "");
    fs::create_directories(game);
    writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));
    app.startup(&shell);
    auto checked = app.CheckClientUpdate();
    EXPECT_TRUE(checked) << checked.error().text();
    if (checked) listed = *checked;
    service.clearRequests();
  }

  // The requests for the client's bytes that reached the service.
  std::vector<json> contentRequests() {
    std::vector<json> found;
    for (const json& r : service.requests()) {
      std::string endpoint = r.value("endpoint", "");
      if (endpoint == "archive" || endpoint == "files" || endpoint == "chunk_index") found.push_back(r);
    }
    return found;
  }
  std::vector<json> reports(const std::string& context) {
    std::vector<json> found;
    for (const json& report : service.errorReports()) {
      json body = json::parse(report.value("body", "{}"), nullptr, false);
      if (body.is_object() && body.value("context", "") == context) found.push_back(body);
    }
    return found;
  }
  // Waits for `count` reports of `context`.
  std::vector<json> waitForReports(const std::string& context, std::size_t count) {
    for (int i = 0; i < 200 && reports(context).size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return reports(context);
  }
  void expectClientInPlace() {
    for (const char* path : {"models/gta3.img", "gta_sa.exe"})
      EXPECT_EQ(readFile(game / path), readFile(client / path)) << path;
  }
  std::string listedDigest(const std::string& path) const {
    for (const ClientFileInfo& file : listed.Files)
      if (file.Path == path) return file.SHA256;
    ADD_FAILURE() << path << " is not listed";
    return {};
  }
  fs::path archivePartial() const {
    return disk / "Games" / ("varnok-client-" + listed.ArchiveSHA256 + ".zip.download");
  }

  fs::path disk;
  testing::DevService service;
  testing::FakePlatform fake;
  FillingShell shell;
  App app{fake.platform};
  fs::path client = fake.dir / "client";
  fs::path game = disk / "Games" / "Клиент";
  UpdateCheckResult listed;
};

// An 9 MiB file on a disk of 8 MiB: neither route fits (the archive needs room for itself and what it
// unpacks, the file route for the file, in the partial folder as a large file), and neither asks the
// service for a byte of it.
TEST(DiskRoom, DownloadThatDoesNotFitIsRefusedBeforeAnyRequestForIt) {
  auto disk = smallDisk(8 * kMiB);
  if (!disk) return;
  OnSmallDisk on(*disk, 9 * kMiB);
  ASSERT_EQ(on.listed.Status, "update_available") << on.listed.Message;
  const double free = static_cast<double>(freeOn(on.game)) / kMiB;
  struct Route {
    std::string name;
    std::function<Status()> call;
    double atLeast;  // MB the route needs at least
  };
  const Route routes[] = {
      {"archive",
       [&] {
         return on.app.DownloadAndExtractArchive(on.listed.ArchiveURL, on.listed.ArchiveSHA256, on.listed.ArchiveSize);
       },
       18},
      {"files", [&] { return on.app.DownloadClientFiles(on.listed.Files); }, 9},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    Status result = route.call();
    ASSERT_FALSE(result);
    auto figures = roomFigures(result.error().text());
    ASSERT_TRUE(figures) << result.error().text();
    EXPECT_GE(figures->need, route.atLeast);
    EXPECT_LE(figures->need, route.atLeast + 1);
    EXPECT_NEAR(figures->free, free, 0.1);
    EXPECT_EQ(on.contentRequests(), std::vector<json>{});
  }
  auto reports = on.waitForReports("disk_space", 2);
  ASSERT_EQ(reports.size(), 2u) << on.service.errorReports().dump();  // one for each call
  EXPECT_EQ(reports[0].value("message", "").rfind("Недостаточно места на диске: нужно ", 0), 0u) << reports[0].dump();
  EXPECT_FALSE(fs::exists(on.archivePartial()));
  EXPECT_FALSE(fs::exists(on.game / "models"));
}

// The disk fills from outside while the client comes, as one archive or file by file (the large file's route):
// the download ends with the same message, the partial stays with what was recorded of it, and once there is
// room again the next call goes on from there.
TEST(DiskRoom, DiskFilledDuringTheDownloadKeepsThePartialForTheNextCall) {
  auto disk = smallDisk(64 * kMiB);
  if (!disk) return;
  const std::int64_t big = 24 * kMiB;
  OnSmallDisk on(*disk, big);
  struct Route {
    std::string name;
    std::function<Status()> call;
    json stall;          // half-way, so that the page hears of the bytes there before the rest comes
    fs::path partial;    // what the route keeps
    std::string target;  // how its requests for the big file's bytes begin
  };
  const Route routes[] = {
      {"archive",
       [&] {
         return on.app.DownloadAndExtractArchive(on.listed.ArchiveURL, on.listed.ArchiveSHA256, on.listed.ArchiveSize);
       },
       {{"endpoint", "archive"}},
       on.archivePartial(),
       ""},
      {"files",
       [&] { return on.app.DownloadClientFiles(on.listed.Files); },
       {{"endpoint", "files"}, {"path", "models/gta3.img"}},
       largeFilePartial(partialFolderFor(on.game), on.listedDigest("models/gta3.img")),
       "/api/v1/client/files?path=models%2Fgta3.img"},
  };
  std::size_t reported = 0;
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    fs::remove_all(on.game);
    fs::create_directories(on.game);
    on.shell.disk = *disk;
    on.shell.after = big / 2;
    on.shell.filled = false;
    json stall = route.stall;
    stall.update({{"kind", "stall"}, {"bytes", big / 2}, {"seconds", 1}, {"count", 1}});
    on.service.addFault(stall);
    Status result = route.call();
    ASSERT_TRUE(on.shell.filled);
    ASSERT_FALSE(result);
    auto figures = roomFigures(result.error().text());
    ASSERT_TRUE(figures) << result.error().text();
    EXPECT_LT(figures->free, 1);
    ASSERT_TRUE(fs::exists(route.partial));
    fs::path record = route.partial;
    record += ".flushed";
    const std::int64_t flushed = json::parse(readFile(record)).at("flushed");
    EXPECT_GE(flushed, 8 * kMiB);  // the record is written every 8 MiB
    auto reports = on.waitForReports("disk_space", ++reported);
    ASSERT_EQ(reports.size(), reported) << on.service.errorReports().dump();  // one for the call

    fs::remove(*disk / "filler");
    on.service.clearRequests();
    Status again = route.call();
    ASSERT_TRUE(again) << again.error().text();
    std::vector<std::string> ranges;
    for (const json& r : on.contentRequests())
      if (r.value("target", "").starts_with(route.target)) ranges.push_back(r.at("headers").value("Range", ""));
    EXPECT_EQ(ranges, std::vector<std::string>{fmt::format("bytes={}-", flushed)});
    on.expectClientInPlace();
    EXPECT_FALSE(fs::exists(route.partial));
  }
}

}  // namespace
}  // namespace varnok

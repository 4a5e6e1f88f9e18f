#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

#include "app/operation_table.h"
#include "service/update_service.h"
#include "settings/settings.h"
#include "support/fake_platform.h"
#include "support/test_signer.h"

namespace varnok {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(OperationTable, CallsDecodeArgumentsAndEncodeResults) {
  testing::FakePlatform fake;
  App app(fake.platform);
  // The result is JSON text, so the expected string includes its own quotation marks.
  EXPECT_EQ(callOperation(app, "Greet", json::array({"Мир"})).value(), R"("Hello Мир, It's show time!")");
  // An operation with no result still answers with valid JSON, the literal null.
  EXPECT_EQ(callOperation(app, "Quit", json::array()).value(), "null");
  auto missing = callOperation(app, "GetGameFolder", json::array());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "папка игры не выбрана");
}

TEST(OperationTable, UndecodableCallsFailBeforeRunning) {
  testing::FakePlatform fake;
  App app(fake.platform);
  // One row each for a wrong argument type, too few arguments, too many arguments and an unknown
  // name.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"Greet", json::array({5})},
           {"Greet", json::array()},
           {"Greet", json::array({"a", "b"})},
           {"NoSuchOperation", json::array()},
       })
    EXPECT_FALSE(callOperation(app, name, args)) << name << args.dump();
}

// What startCall hands to its settle function, and on which thread.
struct Settled {
  // Guards outcomes and thread, which the callback may write on a worker thread while the test
  // waits.
  std::mutex mutex;
  std::condition_variable changed;
  // A list rather than a single slot, so a call settled twice would show up as a second entry.
  std::vector<Result<std::string>> outcomes;
  std::thread::id thread;

  // The callback keeps a pointer to this object, so a Settled must outlive the call it was given
  // to.
  Settle settle() {
    return [this](Result<std::string> outcome) {
      std::lock_guard lock(mutex);
      outcomes.push_back(std::move(outcome));
      thread = std::this_thread::get_id();
      // Notifying with the lock still held keeps wait() from returning, and the object from being
      // destroyed, before notify_all has finished.
      changed.notify_all();
    };
  }
  // The predicate covers a callback that ran before the wait began as well as spurious wake-ups.
  // After ten seconds without an outcome it returns an error instead of hanging the test run.
  Result<std::string> wait() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [this] { return !outcomes.empty(); });
    if (outcomes.empty()) return fail("nothing settled");
    return outcomes.front();
  }
};

TEST(OperationTable, AnExceptionFromAnOperationRejectsOnlyThatCall) {
  testing::FakePlatform fake;
  App app(fake.platform);
  fake.processes.script = [](const platform::ProcessCommand&) -> Result<platform::ProcessOutcome> {
    throw std::runtime_error("dism is gone");
  };
  Settled settled;
  startCall(app, "EnableDirectPlay", json::array(), settled.settle());
  auto outcome = settled.wait();
  ASSERT_FALSE(outcome);
  // A timeout in wait() is an error too, so the text is what proves that the exception was caught
  // and reported under the operation's name.
  EXPECT_EQ(outcome.error().text(), "EnableDirectPlay: внутренняя ошибка: dism is gone");
  EXPECT_NE(settled.thread, std::this_thread::get_id());
  // The program goes on: the next call runs as usual.
  EXPECT_EQ(callOperation(app, "Greet", json::array({"Мир"})).value(), R"("Hello Мир, It's show time!")");
}

TEST(OperationTable, ACallThatGetsNoThreadIsRejectedAtOnce) {
  // Threads get a stack no machine can give them, so none can be started.
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_init(&huge);
  // 2^46 bytes is 64 TiB of address space for each stack.
  pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  // The probe passes no attributes and so uses the default just set. It shows whether that default
  // really prevents threads here.
  pthread_t probe;
  bool threadsStart = pthread_create(
                          &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0;
  if (threadsStart) pthread_join(probe, nullptr);
  testing::FakePlatform fake;
  App app(fake.platform);
  Settled settled;
  // Skipped when threads do start, because the call would then run beside a test that is about to
  // leave and destroy app and settled.
  if (!threadsStart) startCall(app, "Greet", json::array({"Мир"}), settled.settle());
  // The default belongs to the whole process. It is restored before the skip and the assertions,
  // since any of them may return early and leave later tests unable to start threads.
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  if (threadsStart) GTEST_SKIP() << "this runtime starts threads whatever the default stack size";

  std::lock_guard lock(settled.mutex);
  ASSERT_EQ(settled.outcomes.size(), 1u);  // settled before startCall returned, on this thread
  EXPECT_EQ(settled.thread, std::this_thread::get_id());
  ASSERT_FALSE(settled.outcomes[0]);
  EXPECT_TRUE(settled.outcomes[0].error().text().starts_with("Greet: не удалось запустить операцию: "))
      << settled.outcomes[0].error().text();
}

// The operations that take a folder from their caller, and the arguments that go with it.
json folderCall(const std::string& op, const std::string& folder) {
  return op == "CleanupFiles" ? json::array({folder, json::array()}) : json::array({folder});
}
const char* const kFolderOperations[] = {
    "CleanupFiles",  "EnsureRegistryKeys",   "EnsureRuntimeDirs", "EnsureProgramDataCore", "EnsureVCppRedistributable",
    "EnsureDirectX", "FinalizeInstallation", "PrepareSystem"};

// Every file and folder below `root`, "/"-form.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    found.insert(entry.path().lexically_relative(root).generic_string());
  return found;
}

// A folder argument names the settings' game folder or the call fails before the operation runs: the
// caller cannot point the cleanup, the registry, the shared-data mirror or an installer at a folder of its
// choosing. The same folder spelt another way is that folder, and the operation works on the settings' form.
TEST(OperationTable, AFolderArgumentMustBeTheGameFolder) {
  testing::FakePlatform fake;
  App app(fake.platform);
  const fs::path games = fake.dir / "games", game = games / "client", other = games / "other";
  for (const fs::path& folder : {game, other}) {
    testing::writeFile(folder / "models" / "gta3.img", "g");
    testing::writeFile(folder / "redist" / "dxwebsetup.exe", "installer");
  }
  testing::writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));

  const std::string elsewhere[] = {other.string(),      games.string(), (game / "models").string(),
                                   game.string() + "2", "client",       ""};
  for (const char* op : kFolderOperations) {
    for (const std::string& folder : elsewhere) {
      SCOPED_TRACE(std::string(op) + " " + folder);
      auto refused = callOperation(app, op, folderCall(op, folder));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(),
                fmt::format("{}: папка {} — не папка игры из настроек ({})", op, folder, game.string()));
    }
  }
  // Nothing ran: no file written or removed, no key, no program.
  for (const fs::path& folder : {game, other})
    EXPECT_EQ(tree(folder), (std::set<std::string>{"models", "models/gta3.img", "redist", "redist/dxwebsetup.exe"}));
  EXPECT_FALSE(fs::exists(fake.folders.programDataRoot()));
  EXPECT_TRUE(fake.registry.createdKeys.empty());
  EXPECT_TRUE(fake.processes.started.empty());

  for (const std::string& spelling :
       {game.string() + "/", (games / "." / "client").string(), (games / "other" / ".." / "client" / ".").string()}) {
    SCOPED_TRACE(spelling);
    fake.registry.values.clear();
    ASSERT_TRUE(callOperation(app, "EnsureRegistryKeys", json::array({spelling})));
    EXPECT_EQ(fake.registry.values["SOFTWARE\\WOW6432Node\\Multi Theft Auto: San Andreas All\\1.7"]["InstallDir"],
              game.string());
    ASSERT_TRUE(callOperation(app, "EnsureRuntimeDirs", json::array({spelling})));
    EXPECT_TRUE(fs::is_directory(game / "MTA" / "logs"));
  }
  EXPECT_FALSE(fs::exists(other / "MTA"));

  // With no folder chosen there is nothing to compare with.
  fs::remove(launcherDataFolder(fake.folders) / "launcher_config.json");
  auto unchosen = callOperation(app, "EnsureRuntimeDirs", json::array({game.string()}));
  ASSERT_FALSE(unchosen);
  EXPECT_EQ(unchosen.error().text(), "EnsureRuntimeDirs: папка игры не выбрана");
}

// What the cleanup keeps is what the last verified manifest lists: a list the caller sends that names a
// planted file does not keep it, and without a verified manifest nothing is removed.
TEST(OperationTable, TheCleanupKeepsOnlyWhatTheVerifiedManifestLists) {
  testing::FakePlatform fake;
  App app(fake.platform);
  const fs::path game = fake.dir / "game";
  testing::writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));
  testing::writeFile(game / ".varnok-client", "");
  testing::writeFile(game / "MTA" / "core.dll", "core");
  testing::writeFile(game / "MTA" / "version.dll", "planted");
  const json asked =
      json::array({game.string(), json::array({{{"path", "MTA/core.dll"}, {"sha256", ""}, {"size", 4}},
                                               {{"path", "MTA/version.dll"}, {"sha256", ""}, {"size", 7}}})});

  auto unverified = callOperation(app, "CleanupFiles", asked);
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().text(), "нет проверенного манифеста: сначала нужна проверка файлов клиента");
  EXPECT_TRUE(fs::exists(game / "MTA" / "version.dll"));

  testing::TestSigner signer;
  useSignerForTesting(signer.publicKeyHex);
  ASSERT_TRUE(testing::keepVerifiedListing(fake.platform, signer, {{"MTA/core.dll", "core"}}));

  auto cleaned = callOperation(app, "CleanupFiles", asked);
  ASSERT_TRUE(cleaned) << cleaned.error().text();
  EXPECT_EQ(testing::readFile(game / "MTA" / "core.dll"), "core");
  EXPECT_FALSE(fs::exists(game / "MTA" / "version.dll"));
}

TEST(OperationTable, NamesAreUnique) {
  std::set<std::string_view> names;
  // insert reports false for a name already in the set. A call picks its operation by name, so a
  // shared name would be ambiguous.
  for (const auto& op : operations()) EXPECT_TRUE(names.insert(op.name).second) << op.name;
}

}  // namespace
}  // namespace varnok

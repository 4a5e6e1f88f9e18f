#include "support/fake_platform.h"

#include <fstream>
#include <random>
#include <sstream>

namespace varnok::testing {

TempDir::TempDir() {
  std::random_device rd;
  path_ = fs::temp_directory_path() / ("varnok-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(path_);
}

// Uses the error_code overloads because an exception leaving a destructor would end the test
// program.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests make files read-only; give the owner rights back so everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// Creates missing parent directories and replaces old content. Binary mode keeps line endings as
// given.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Writes go straight into the registry's map under its mutex. The key holds a reference, so the
// registry must outlive it.
class FakeKey : public platform::Registry::Key {
 public:
  FakeKey(FakeRegistry& registry, std::string path) : registry_(registry), path_(std::move(path)) {}
  Status setString(const std::string& name, const std::string& value) override {
    std::lock_guard lock(registry_.mutex);
    registry_.values[path_][name] = value;
    return {};
  }

 private:
  FakeRegistry& registry_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<platform::Registry::Key>> FakeRegistry::createKey(const std::string& path) {
  std::lock_guard lock(mutex);
  // The attempt is recorded before the failure check, so a refused key shows up in createdKeys
  // too. An entry in values appears with the first setString.
  createdKeys.push_back(path);
  if (failingKeys.count(path)) return fail("Access is denied.");
  return std::make_unique<FakeKey>(*this, path);
}

// A missing key and a missing value both give an empty optional, not an error.
Result<std::optional<std::string>> FakeRegistry::readString(const std::string& path, const std::string& name) {
  std::lock_guard lock(mutex);
  auto key = values.find(path);
  if (key == values.end()) return std::nullopt;
  auto value = key->second.find(name);
  if (value == key->second.end()) return std::nullopt;
  return value->second;
}

Status FakeProcesses::startDetached(const platform::ProcessCommand& process) {
  std::lock_guard lock(mutex);
  started.push_back(process);
  return {};
}

// The exit is stored as well as signalled, so a wait() that begins after end() returns at once,
// and repeated waits get the same result.
void FakeGame::end(platform::ProcessExit exit) {
  std::lock_guard lock(mutex_);
  exit_ = std::move(exit);
  ended_.notify_all();
}

platform::ProcessExit FakeGame::wait() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return exit_.has_value(); });
  return *exit_;
}

namespace {

// Shares ownership of the game, so the handle stays usable even if the games list is cleared. The
// start time is the moment the handle is made.
class FakeRunning : public platform::RunningProcess {
 public:
  explicit FakeRunning(std::shared_ptr<FakeGame> game) : game_(std::move(game)) {}
  std::chrono::steady_clock::time_point startedAt() const override { return startedAt_; }
  platform::ProcessExit wait() override { return game_->wait(); }

 private:
  std::shared_ptr<FakeGame> game_;
  std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
};

}  // namespace

Result<std::unique_ptr<platform::RunningProcess>> FakeProcesses::startFollowed(
    const platform::ProcessCommand& process) {
  std::lock_guard lock(mutex);
  started.push_back(process);
  games.push_back(std::make_shared<FakeGame>());
  return std::unique_ptr<platform::RunningProcess>(std::make_unique<FakeRunning>(games.back()));
}

// A match adds a game the test can end, but nothing goes into started, since no launch was asked
// for.
std::unique_ptr<platform::RunningProcess> FakeProcesses::findRunning(const fs::path& program) {
  std::lock_guard lock(mutex);
  if (gameFoundRunning != program) return nullptr;
  games.push_back(std::make_shared<FakeGame>());
  return std::make_unique<FakeRunning>(games.back());
}

Result<platform::ProcessOutcome> FakeProcesses::runAndWait(const platform::ProcessCommand& process) {
  {
    // The lock is released before script runs, so a script may call back into this object without
    // deadlock. With no script the result is a default ProcessOutcome.
    std::lock_guard lock(mutex);
    started.push_back(process);
  }
  if (script) return script(process);
  return platform::ProcessOutcome{};
}

Result<platform::ElevatedOutcome> FakeProcesses::runElevated(const fs::path& program,
                                                             const std::vector<std::string>& args) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  {
    std::lock_guard lock(mutex);
    elevated.push_back(words);
  }
  if (elevatedScript) return elevatedScript(words);
  return platform::ElevatedOutcome{};
}

// Folders and URLs go into the same list, in the order they were opened.
Status FakeDesktop::openFolder(const fs::path& folder) {
  opened.push_back(folder.string());
  return {};
}

Status FakeDesktop::openUrl(const std::string& url) {
  opened.push_back(url);
  return {};
}

}  // namespace varnok::testing

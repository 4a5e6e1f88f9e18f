#pragma once

// Test doubles of the platform layer: folders inside a temporary directory, an in-memory registry that can
// be told to fail a key, a scripted process runner, and a fixed machine.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace varnok::testing {

namespace fs = std::filesystem;

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& sub) const { return path_ / sub; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, const std::string& content);
std::string readFile(const fs::path& path);

class FakeFolders : public platform::Folders {
 public:
  explicit FakeFolders(const fs::path& root) : root_(root) {}
  fs::path appData() const override { return root_ / "appdata"; }
  fs::path desktop() const override { return root_ / "desktop"; }
  fs::path temp() const override { return root_ / "temp"; }
  fs::path programDataRoot() const override { return root_ / "programdata"; }
  fs::path systemFolder() const override { return root_ / "system"; }
  // Made on first use, as the real one is.
  Result<fs::path> adminOnlyFolder() const override {
    fs::create_directories(adminOnly());
    return adminOnly();
  }
  fs::path adminOnly() const { return root_ / "admin-only"; }

 private:
  fs::path root_;
};

class FakeRegistry : public platform::Registry {
 public:
  Result<std::unique_ptr<Key>> createKey(const std::string& path) override;
  Result<std::optional<std::string>> readString(const std::string& path, const std::string& name) override;
  std::map<std::string, std::map<std::string, std::string>> values;  // key -> name -> value
  std::set<std::string> failingKeys;                                  // createKey fails for these
  std::vector<std::string> createdKeys;                               // in call order
  std::mutex mutex;
};

// A followed client that runs until the test ends it.
class FakeGame {
 public:
  void end(platform::ProcessExit exit);
  platform::ProcessExit wait();

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<platform::ProcessExit> exit_;
};

class FakeProcesses : public platform::Processes {
 public:
  Status startDetached(const platform::ProcessCommand& process) override;
  // Records the start (in `started`) and hands out a new entry of `games`.
  Result<std::unique_ptr<platform::RunningProcess>> startFollowed(const platform::ProcessCommand& process) override;
  // A new entry of `games` when `gameFoundRunning` names `program`; null otherwise.
  std::unique_ptr<platform::RunningProcess> findRunning(const fs::path& program) override;
  Result<platform::ProcessOutcome> runAndWait(const platform::ProcessCommand& process) override;
  // Records the start (in `elevated`: the program, then its arguments) and answers with `elevatedScript`, by
  // default a run that exits 0.
  Result<platform::ElevatedOutcome> runElevated(const fs::path& program, const std::vector<std::string>& args) override;
  std::vector<std::string> environment() const override { return env; }
  Result<fs::path> executablePath() const override { return fs::path("/opt/varnok/varnok-launcher"); }

  // Answers runAndWait; by default every program runs and exits 0 with no output.
  std::function<Result<platform::ProcessOutcome>(const platform::ProcessCommand&)> script;
  std::vector<platform::ProcessCommand> started;  // detached starts and waited runs, in order
  std::function<Result<platform::ElevatedOutcome>(const std::vector<std::string>&)> elevatedScript;
  std::vector<std::vector<std::string>> elevated;  // starts with administrator rights: program, then arguments
  std::vector<std::shared_ptr<FakeGame>> games;   // followed clients, started or found, in order
  std::optional<fs::path> gameFoundRunning;
  std::vector<std::string> env;
  std::mutex mutex;
};

class FakeMachine : public platform::Machine {
 public:
  Result<std::uint32_t> systemVolumeSerial() override { return serial; }
  Result<std::vector<platform::NetworkInterface>> networkInterfaces() override { return interfaces; }
  std::string osInfo() const override { return "linux/amd64"; }
  std::uint32_t serial = 0x0A1B2C3D;
  std::vector<platform::NetworkInterface> interfaces;
};

class FakeDesktop : public platform::Desktop {
 public:
  Status openFolder(const fs::path& folder) override;
  Status openUrl(const std::string& url) override;
  std::vector<std::string> opened;
};

// All five doubles over one temporary directory.
struct FakePlatform {
  TempDir dir;
  FakeFolders folders{dir.path()};
  FakeRegistry registry;
  FakeRegistry userRegistry;
  FakeRegistry systemStore;
  FakeProcesses processes;
  FakeMachine machine;
  FakeDesktop desktop;
  platform::Platform platform{folders, registry, userRegistry, systemStore, processes, machine, desktop};
};

}  // namespace varnok::testing

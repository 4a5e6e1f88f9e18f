// launcher-stand-in.exe: the launcher as launcher_replacement_test.cpp installs it.
//
// launcher-stand-in.exe STAGING KEY: updates itself the way a launcher in a folder the player can write does
// (replaceAndStart) from the staging folder, the version document checked under KEY against counters of its
// own; exits 0 once the new build has been started, else prints the error and exits 1.
//
// launcher-stand-in.exe with no arguments: a start as the launcher's own (what an update starts). Once the
// start is done and the aside copy of the update is gone, it writes into "<its own path>.started" whether that
// copy stood beside it before the start, and whether it still does.

#include <windows.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "app/app.h"
#include "platform/windows/win_text.h"
#include "selfupdate/replace_launcher.h"
#include "support/recording_shell.h"

namespace {

namespace fs = std::filesystem;
using namespace varnok;

// Counters of this run alone: the test's documents are signed by a key of its own.
class MemoryRegistry : public platform::Registry {
 public:
  class MemoryKey : public Key {
   public:
    explicit MemoryKey(std::map<std::string, std::string>& values) : values_(values) {}
    Status setString(const std::string& name, const std::string& value) override {
      values_[name] = value;
      return {};
    }

   private:
    std::map<std::string, std::string>& values_;
  };
  Result<std::unique_ptr<Key>> createKey(const std::string& path) override {
    return std::unique_ptr<Key>(new MemoryKey(keys_[path]));
  }
  Result<std::optional<std::string>> readString(const std::string& path, const std::string& name) override {
    auto key = keys_.find(path);
    if (key == keys_.end() || !key->second.contains(name)) return std::optional<std::string>();
    return std::optional<std::string>(key->second[name]);
  }

 private:
  std::map<std::string, std::map<std::string, std::string>> keys_;
};

bool present(const fs::path& path) {
  std::error_code ec;
  return platform::entryKind(path, ec) != platform::EntryKind::missing;
}

int start(platform::Platform& platform, const fs::path& self) {
  const fs::path aside = launcherAside(self);
  bool before = present(aside);
  App app(platform);
  testing::RecordingShell shell;
  app.startup(&shell);
  for (int i = 0; i < 1200 && present(aside); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ofstream record(fs::path(self.wstring() + L".started"), std::ios::binary);
  record << "aside before start: " << before << ", after: " << present(aside) << "\n";
  return 0;
}

}  // namespace

int main() {
  auto& platform = platform::systemPlatform();
  auto self = platform.processes.executablePath();
  if (!self) return 2;
  std::vector<std::string> args = platform::commandLineArguments(0, nullptr);
  if (args.empty()) return start(platform, *self);
  if (args.size() != 2) {
    std::cerr << "usage: launcher-stand-in.exe [STAGING KEY]\n";
    return 2;
  }
  MemoryRegistry counters;
  auto updated = replaceAndStart(platform::windows_impl::widen(args[0]), *self, counters, args[1], platform.processes);
  if (!updated) {
    std::cerr << updated.error().text() << std::endl;
    return 1;
  }
  return 0;
}

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "platform/linux/linux_platform.h"
#include "platform/platform.h"

namespace varnok::platform {
namespace {

// statfs's f_type of the network file systems.
constexpr long kNfs = 0x6969;
constexpr long kSmb = 0x517B;
constexpr long kCifs = 0xFF534D42;
constexpr long kSmb2 = 0xFE534D42;

constexpr const char* kMachineFolder = "/var/lib/varnok";

// Nobody but this process's user may have written it: owned by that user, not writable by group or others.
Status ownedAlone(const fs::path& path, bool folder) {
  struct stat found {};
  if (::lstat(path.c_str(), &found) != 0) return fail(fmt::format("{}: {}", path.string(), errnoText()));
  if ((folder ? !S_ISDIR(found.st_mode) : !S_ISREG(found.st_mode)))
    return fail(fmt::format("{} — не {}", path.string(), folder ? "папка" : "обычный файл"));
  if (found.st_uid != ::geteuid() || (found.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(fmt::format("{} могут менять другие пользователи", path.string()));
  return {};
}

// The store as one JSON object: key path -> value name -> value. Written whole into a new file beside it, then
// renamed into its place.
class JsonStore : public Registry {
 public:
  explicit JsonStore(fs::path file) : file_(std::move(file)) {}

  class JsonKey : public Key {
   public:
    JsonKey(JsonStore& store, std::string path) : store_(store), path_(std::move(path)) {}
    Status setString(const std::string& name, const std::string& value) override {
      auto all = store_.load();
      if (!all) return fail(all.error());
      (*all)[path_][name] = value;
      return store_.save(*all);
    }

   private:
    JsonStore& store_;
    std::string path_;
  };

  Result<std::unique_ptr<Key>> createKey(const std::string& path) override {
    return std::make_unique<JsonKey>(*this, path);
  }
  Result<std::optional<std::string>> readString(const std::string& path, const std::string& name) override {
    auto all = load();
    if (!all) return fail(all.error());
    if (!all->contains(path) || !(*all)[path].contains(name)) return std::nullopt;
    const auto& value = (*all)[path][name];
    if (!value.is_string()) return fail(fmt::format("в хранилище {} не строка: {}", file_.string(), name));
    return value.get<std::string>();
  }

  Result<nlohmann::json> load() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
      return fail(fmt::format("хранилище {} повреждено", file_.string()));
    for (const auto& [key, values] : parsed.items())
      if (!values.is_object()) return fail(fmt::format("хранилище {} повреждено", file_.string()));
    return parsed;
  }

  Status save(const nlohmann::json& all) const {
    const fs::path next = file_.string() + ".new";
    ::unlink(next.c_str());
    int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(fmt::format("не удалось записать {}: {}", next.string(), errnoText()));
    const std::string text = all.dump(2) + "\n";
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(next.c_str(), file_.c_str()) != 0)
      return fail(fmt::format("не удалось записать {}: {}", file_.string(), errnoText()));
    return {};
  }

 private:
  fs::path file_;
};

}  // namespace

MachinePlaces machinePlaces() {
  const fs::path machine = kMachineFolder;
  return {machine, machine / "ProgramData" / "MTA San Andreas All" / "1.7" / "GTA San Andreas", machine / "system32",
          machine / "HKEY_LOCAL_MACHINE.txt", machine / "system.json"};
}

std::unique_ptr<Registry> openMachineRegistry(const fs::path& file) {
  return std::make_unique<linux_impl::TextRegistry>(file);
}

Result<std::unique_ptr<Registry>> openSystemStore(const fs::path& file) {
  const fs::path folder = file.parent_path();
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return fail(fmt::format("не создать {}: {}", folder.string(), errnoText()));
  if (auto alone = ownedAlone(folder, true); !alone) return fail(alone.error());
  struct stat found {};
  if (::lstat(file.c_str(), &found) == 0)
    if (auto alone = ownedAlone(file, false); !alone) return fail(alone.error());
  return std::unique_ptr<Registry>(std::make_unique<JsonStore>(file));
}

}  // namespace varnok::platform

namespace varnok::platform::linux_impl {

std::unique_ptr<Registry> readSystemStore() {
  const char* named = std::getenv("VARNOK_SYSTEM_STORE");
  return std::make_unique<JsonStore>(named && *named ? fs::path(named) : machinePlaces().storeFile);
}

}  // namespace varnok::platform::linux_impl

namespace varnok::platform {

std::vector<std::string> systemProgramOverrides(const Folders& folders) {
  const char* store = std::getenv("VARNOK_SYSTEM_STORE");
  return {"--registry=" + linux_impl::defaultRegistryFile(folders).string(),
          "--store=" + (store && *store ? fs::path(store) : machinePlaces().storeFile).string()};
}

fs::path systemProgramFileName() { return "varnok-system"; }

std::vector<ReservedFolder> reservedFolders() {
  using Reach = ReservedFolder::Reach;
  std::vector<ReservedFolder> folders;
  for (const char* tree : {"/usr", "/etc", "/var", "/opt", "/boot", "/root", "/dev", "/proc", "/sys", "/run", "/srv",
                           "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"})
    folders.push_back({tree, Reach::tree});
  folders.push_back({"/home", Reach::children});
  return folders;
}

Status checkLocalFixedDrive(const fs::path& folder) {
  struct statfs found {};
  if (::statfs(folder.c_str(), &found) != 0) {
    // Nothing there is on any drive; whoever asked finds it missing.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(fmt::format("не удалось узнать файловую систему {}: {}", folder.string(), errnoText()));
  }
  const long type = static_cast<long>(found.f_type);
  if (type == kNfs || type == kSmb || type == kCifs || type == kSmb2)
    return fail(fmt::format("папка {} лежит на сетевом диске", folder.string()));
  return {};
}

}  // namespace varnok::platform

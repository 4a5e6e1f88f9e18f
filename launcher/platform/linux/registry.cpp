#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/linux/linux_platform.h"

// Store format, one entry a line, UTF-8:   <key path>\t<value name>\tREG_SZ\t<value>
// Tabs, line feeds and backslashes inside the three texts are escaped as \t, \n and \\.

namespace varnok::platform::linux_impl {
namespace {

// The backslash is escaped as well, or the key path "SOFTWARE\tools" would come back with a tab in
// it.
std::string escapeField(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string unescapeField(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The character after a backslash is consumed with it, so an escaped backslash followed by "t"
    // stays a backslash and a "t". A lone backslash at the end is kept.
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else {
      out += text[i];
    }
  }
  return out;
}

using Store = std::map<std::string, std::map<std::string, std::string>>;

Result<Store> readStore(const fs::path& file) {
  Store store;
  std::ifstream in(file);
  if (!in) {
    // A missing file is an empty store, which lets the first setString start from nothing.
    if (!fs::exists(file)) return store;
    return fail("не удалось прочитать реестр " + file.string());
  }
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) fields.push_back(unescapeField(field));
    // Lines of another shape are skipped, and the next setString drops them from the file. For a
    // repeated key and name the last line wins.
    if (fields.size() == 4 && fields[2] == "REG_SZ") store[fields[0]][fields[1]] = fields[3];
  }
  return store;
}

Status writeStore(const fs::path& file, const Store& store) {
  std::ostringstream out;
  for (const auto& [key, values] : store)
    for (const auto& [name, value] : values)
      out << escapeField(key) << '\t' << escapeField(name) << "\tREG_SZ\t" << escapeField(value) << '\n';
  // Written beside the store so that the rename stays on one file system and replaces it in one
  // step: a reader without the lock finds the old file or the new one.
  fs::path temp = file;
  temp += ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f) return fail("не удалось записать реестр " + file.string());
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) return fail(ec.message());
  return {};
}

class TextKey : public Registry::Key {
 public:
  TextKey(fs::path file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  // The lock is on a separate file because writeStore renames a new file over the store; a lock on
  // the replaced file would not stop a process that opens the new one.
  Status setString(const std::string& name, const std::string& value) override {
    // Several launcher processes may write at once: hold an exclusive lock over read-modify-write.
    int lockFd = ::open((file_.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return fail("не удалось открыть реестр " + file_.string());
    ::flock(lockFd, LOCK_EX);
    // Read only once the lock is held, so values other writers have just added are kept. If this
    // fails, nothing is written.
    auto store = readStore(file_);
    Status result = store ? Status{} : fail(store.error());
    if (store) {
      (*store)[path_][name] = value;
      result = writeStore(file_, *store);
    }
    ::close(lockFd);
    return result;
  }

 private:
  fs::path file_;
  std::string path_;
};

}  // namespace

// Makes only the folder, which the lock and temporary files need; the key itself appears in the
// store with its first value.
Result<std::unique_ptr<Registry::Key>> TextRegistry::createKey(const std::string& path) {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) return fail(ec.message());
  return std::make_unique<TextKey>(file_, path);
}

Result<std::optional<std::string>> TextRegistry::readString(const std::string& path, const std::string& name) {
  auto store = readStore(file_);
  if (!store) return fail(store.error());
  auto key = store->find(path);
  if (key == store->end()) return std::nullopt;
  auto value = key->second.find(name);
  if (value == key->second.end()) return std::nullopt;
  return value->second;
}

Result<std::map<std::string, std::map<std::string, std::string>>> TextRegistry::load() const {
  return readStore(file_);
}

fs::path defaultRegistryFile(const Folders& folders) {
  // A variable that is set but empty counts as unset.
  if (const char* file = std::getenv("VARNOK_REGISTRY_FILE"); file && *file) return file;
  return folders.appData() / "VarnokRegistry" / "HKEY_LOCAL_MACHINE.txt";
}

fs::path userRegistryFile(const Folders& folders) {
  return folders.appData() / "VarnokRegistry" / "HKEY_CURRENT_USER.txt";
}

}  // namespace varnok::platform::linux_impl

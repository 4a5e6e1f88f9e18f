/*
 * Turns manifest paths into one spelling, sorts them by the folder or file they name, and maps
 * them to places on disk. The runtime and install-once tests compare the lower-cased key, so their
 * tables must be lower case, while the protected-folder test keeps letter case. Those tests work
 * on text alone; clientFilePath also looks at the disk, after the text has passed its checks.
 */
#include "update/client_paths.h"

#include "base/ascii.h"
#include "base/text_path.h"
#include "platform/platform.h"

#include <algorithm>

#include <fmt/core.h>

namespace varnok {
namespace {

// The closing "/" makes a prefix match whole folder names: "MTA\logs\a.txt" becomes
// "mta/logs/a.txt" and matches, "mta/logs2/a.txt" does not, nor does the bare "mta/logs".
constexpr std::array<std::string_view, 10> kRuntimePrefixes = {"mta/config/",
                                                               "mta/logs/",
                                                               "mta/dumps/",
                                                               "mta/cache/",
                                                               "mta/cgui/",
                                                               "mta/locale/",
                                                               "mta/cef/cache/",
                                                               "mods/deathmatch/logs/",
                                                               "mods/deathmatch/dumps/",
                                                               "mods/deathmatch/priv/"};

}  // namespace

std::string lookupKey(std::string_view path) { return asciiLower(slashForm(path)); }

std::string slashForm(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool isRuntimeMTAFile(std::string_view path) {
  std::string key = lookupKey(path);
  return std::any_of(kRuntimePrefixes.begin(), kRuntimePrefixes.end(),
                     [&](std::string_view prefix) { return key.starts_with(prefix); });
}

bool isInstallOnceFile(std::string_view path) {
  std::string key = lookupKey(path);
  return std::find(installOnceFiles.begin(), installOnceFiles.end(), key) != installOnceFiles.end();
}

bool isProtectedRuntimePath(std::string_view relativePath) {
  std::string path = slashForm(relativePath);
  return std::any_of(protectedRuntimeDirs.begin(), protectedRuntimeDirs.end(), [&](std::string_view dir) {
    // A path that starts with `dir` without being equal to it is longer, so the index is in range.
    // The "/" test keeps "MTA/cache2/x" from passing as "MTA/cache".
    return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
  });
}

Result<std::filesystem::path> clientFilePath(const std::filesystem::path& gameFolder, std::string_view path) {
  std::string relative = slashForm(path);
  // A colon names a drive ("C:x") or, on Windows, an alternate data stream ("a.dll:s"): never a client file.
  bool hasColon = relative.find(':') != std::string::npos;
  bool escapes = relative.empty() || relative.front() == '/' || hasColon;
  // Compares whole steps: "a/../b" is refused at its second step, while "..a/b" passes.
  for (std::size_t start = 0; !escapes && start <= relative.size();) {
    std::size_t end = std::min(relative.find('/', start), relative.size());
    escapes = relative.compare(start, end - start, "..") == 0;
    start = end + 1;
  }
  if (escapes) return fail("недопустимый путь файла " + std::string(path));
  // A link (or junction) in place of one of the path's folders would take the file out of the game folder.
  for (std::size_t end = relative.find('/'); end != std::string::npos; end = relative.find('/', end + 1)) {
    std::filesystem::path folder = gameFolder / toPath(relative.substr(0, end));
    std::error_code ec;
    platform::EntryKind kind = platform::entryKind(folder, ec);
    // Nothing can lie below a missing folder, so the deeper ones need no look.
    if (kind == platform::EntryKind::missing) break;
    if (kind == platform::EntryKind::link)
      return fail(fmt::format("путь файла {} проходит через ссылку {}", path, toText(folder)));
  }
  return gameFolder / toPath(relative);
}

}  // namespace varnok

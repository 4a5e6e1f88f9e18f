// The shared-data mirror: the client reads its core files and data folders from a machine-wide folder as
// well as from the game folder, so the launcher keeps that folder in step with the game folder. Nothing is
// ever deleted from it.

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/app.h"
#include "base/text_path.h"
#include "common/files.h"
#include "environment/mirror.h"
#include "log/log.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 6> kTopFiles = {"Multi Theft Auto.exe", "gta_sa.exe",    "eax.dll", "ogg.dll",
                                                  "vorbis.dll",           "vorbisFile.dll"};
constexpr std::array<const char*, 5> kMtaFolders = {"data", "config", "locale", "cgui", "skins"};
constexpr std::array<const char*, 2> kTopFolders = {"data", "skins"};
constexpr std::array<const char*, 4> kEmptyFolders = {"logs", "dumps", "dumps/private", "cef/cache"};

struct Entry {
  std::string name;
  bool isDir;
};

// A folder's entries sorted by name; nothing when the folder can't be read. A link is left out: the mirror
// copies what is in the game folder, not what a link there points to.
std::optional<std::vector<Entry>> listFolder(const fs::path& folder) {
  auto listed = folderEntries(folder);
  if (!listed) return std::nullopt;
  std::vector<Entry> entries;
  for (const FolderEntry& entry : *listed) {
    if (entry.kind == platform::EntryKind::link) {
      logf("пропускаю ссылку {}", toText(entry.path));
      continue;
    }
    entries.push_back({toText(entry.path.filename()), entry.kind == platform::EntryKind::folder});
  }
  return entries;
}

bool isSkipped(const std::string& relative, const std::vector<std::string>& skipped) {
  return std::any_of(skipped.begin(), skipped.end(), [&](const std::string& s) {
    return relative == s || (relative.size() > s.size() && relative.starts_with(s) && relative[s.size()] == '/');
  });
}

// What a walk does with each file and folder of the mirror: brings it up to date, or, when `due` is given,
// only notes what that would copy or make, writing nothing.
struct MirrorWrites {
  std::vector<fs::path>* due = nullptr;

  Status file(const fs::path& from, const fs::path& to) const {
    if (!due) return copyIfNewer(from, to);
    if (copyWanted(from, to)) due->push_back(to);
    return {};
  }
  Status folder(const fs::path& folder, const fs::path& root) const {
    if (!due) return makeDirs(folder, std::filesystem::perms(0755), root);
    if (!pathStatus(folder).exists()) due->push_back(folder);
    return {};
  }
};

// One entry of the walk from `source` into `target`: a folder is mirrored before its contents, in name
// order. A folder that can't be listed is passed over with its contents; the first folder or file that
// can't be made or copied ends the whole walk.
Status copyEntry(const fs::path& source, const fs::path& target, const std::string& relative, bool isDir,
                 const std::vector<std::string>& skipped, const MirrorWrites& writes) {
  if (isSkipped(relative, skipped)) return {};
  fs::path from = relative == "." ? source : source / toPath(relative);
  fs::path to = relative == "." ? target : target / toPath(relative);
  if (!isDir) return writes.file(from, to);
  auto entries = listFolder(from);
  if (!entries) return {};
  if (auto made = writes.folder(to, target); !made) return made;
  for (const auto& entry : *entries) {
    std::string child = relative == "." ? entry.name : relative + "/" + entry.name;
    if (auto copied = copyEntry(source, target, child, entry.isDir, skipped, writes); !copied) return copied;
  }
  return {};
}

// Mirrors the tree at `source` into `target`, leaving out the relative paths in `skipped` (compared with
// regard to case, "/" between names) with everything under them.
Status copyDirSkip(const fs::path& source, const fs::path& target, const std::vector<std::string>& skipped,
                   const MirrorWrites& writes) {
  std::error_code ec;
  platform::EntryKind kind = platform::entryKind(source, ec);
  if (ec || kind == platform::EntryKind::missing) return {};
  return copyEntry(source, target, ".", kind == platform::EntryKind::folder, skipped, writes);
}

std::string asciiLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Uninstallers, logs and crash dumps belong to the game folder alone.
bool staysOutOfMirror(const std::string& name) {
  std::string lower = asciiLower(name);
  return lower.starts_with("unins") || lower.ends_with(".log") || lower.ends_with(".dmp");
}

}  // namespace

Status copyFile(const fs::path& source, const fs::path& target) {
  auto close = [](std::FILE* file) { std::fclose(file); };
  std::unique_ptr<std::FILE, decltype(close)> in(platform::openFile(source, "rb"), close);
  if (!in) return fail(systemError("open", source, lastRuntimeError()));
  std::unique_ptr<std::FILE, decltype(close)> out(platform::openFile(target, "wb"), close);
  if (!out) return fail(systemError("open", target, lastRuntimeError()));
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n < buffer.size() && std::ferror(in.get())) return fail(systemError("read", source, lastRuntimeError()));
    if (n == 0) break;
    if (std::fwrite(buffer.data(), 1, n, out.get()) != n) return fail(systemError("write", target, lastRuntimeError()));
  }
  if (std::fclose(out.release()) != 0) return fail(systemError("close", target, lastRuntimeError()));
  return {};
}

namespace {

// Nothing is read or written through a link at either end.
Status refuseLinks(const fs::path& source, const fs::path& target) {
  for (const fs::path& end : {source, target}) {
    std::error_code ec;
    if (platform::entryKind(end, ec) == platform::EntryKind::link)
      return fail(systemError("copy", end, std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  }
  return {};
}

}  // namespace

bool copyWanted(const fs::path& source, const fs::path& target) {
  if (!refuseLinks(source, target)) return false;
  PathStatus from = pathStatus(source);
  if (!from.exists()) return false;
  PathStatus to = pathStatus(target);
  return !(to.exists() && to.size == from.size);
}

Status copyIfNewer(const fs::path& source, const fs::path& target) {
  if (auto plain = refuseLinks(source, target); !plain) return plain;
  PathStatus from = pathStatus(source);
  if (!from.exists()) return fail(systemError("stat", source, from.error));
  PathStatus to = pathStatus(target);
  if (to.exists() && to.size == from.size) return {};
  return copyFile(source, target);
}

namespace {

// The mirror's walk over the game folder, through `writes`.
Status mirrorGameFolder(const fs::path& game, const fs::path& mirror, const MirrorWrites& writes) {
  if (auto made = writes.folder(mirror, mirror); !made)
    return fail(Error::wrap(fmt::format("не создать {}", toText(mirror)), made.error()));

  for (const char* name : kTopFiles)
    if (auto copied = writes.file(game / name, mirror / name); !copied)
      logf("skip root/{}: {}", name, copied.error().text());

  // The files directly in MTA land at the mirror's top, not in an MTA sub-folder.
  fs::path mta = game / "MTA";
  for (const auto& entry : listFolder(mta).value_or(std::vector<Entry>{})) {
    if (entry.isDir || staysOutOfMirror(entry.name)) continue;
    if (auto copied = writes.file(mta / toPath(entry.name), mirror / toPath(entry.name)); !copied)
      logf("skip MTA/{}: {}", entry.name, copied.error().text());
  }

  for (const char* name : kMtaFolders) {
    if (!pathStatus(mta / name).exists()) continue;
    if (auto copied = copyDirSkip(mta / name, mirror / name, {}, writes); !copied)
      logf("skip MTA/{}: {}", name, copied.error().text());
  }

  // The browser cache is the client's own, per machine.
  if (pathStatus(mta / "cef").exists())
    if (auto copied = copyDirSkip(mta / "cef", mirror / "cef", {"cache"}, writes); !copied)
      logf("skip cef: {}", copied.error().text());

  // The game folder's own data and skins only seed a mirror that has none yet.
  for (const char* name : kTopFolders) {
    if (!pathStatus(game / name).exists() || pathStatus(mirror / name).exists()) continue;
    if (auto copied = copyDirSkip(game / name, mirror / name, {}, writes); !copied)
      logf("skip root/{}: {}", name, copied.error().text());
  }

  for (const char* name : kEmptyFolders) (void)writes.folder(mirror / name, mirror);
  return {};
}

}  // namespace

Status App::EnsureProgramDataCore(const std::string& gameFolder) {
  if (auto mirrored = mirrorGameFolder(toPath(gameFolder), platform_.folders.programDataRoot(), {}); !mirrored)
    return mirrored;
  logf("✅ ProgramData core обновлён");
  return {};
}

std::vector<fs::path> mirrorOutOfStep(const platform::Folders& folders, const std::string& gameFolder) {
  std::vector<fs::path> due;
  (void)mirrorGameFolder(toPath(gameFolder), folders.programDataRoot(), MirrorWrites{&due});
  return due;
}

}  // namespace varnok

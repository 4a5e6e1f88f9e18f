// The shared-data mirror: the client reads its core files and data folders from a machine-wide folder as
// well as from the game folder, so the launcher keeps that folder in step with the game folder. Nothing is
// ever deleted from it, and nothing is read or written through a link at either end.

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/text_path.h"
#include "common/crypto.h"
#include "common/files.h"
#include "environment/mirror.h"
#include "log/log.h"
#include "update/client_paths.h"
#include "update/verified_manifest.h"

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
std::optional<std::vector<Entry>> listFolder(const fs::path& folder, bool logLinks) {
  auto listed = folderEntries(folder);
  if (!listed) return std::nullopt;
  std::vector<Entry> entries;
  for (const FolderEntry& entry : *listed) {
    if (entry.kind == platform::EntryKind::link) {
      if (logLinks) logf("пропускаю ссылку {}", toText(entry.path));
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

// Uninstallers, logs and crash dumps belong to the game folder alone.
bool staysOutOfMirror(const std::string& name) {
  std::string lower = asciiLower(name);
  return lower.starts_with("unins") || lower.ends_with(".log") || lower.ends_with(".dmp");
}

// What is done with each part of the mirror as the walk finds it: brought in step, or only compared.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // A folder the mirror must have. A failure ends the walk of the tree it is in.
  virtual Status folder(const fs::path& target) = 0;
  // A file of the game folder (`gamePath` relative to it, "/" between names) and its place in the mirror.
  virtual Status file(const fs::path& source, const fs::path& target, const std::string& gamePath) = 0;
  // Whether a walk says what it passes over.
  virtual bool logs() const = 0;
};

// One pass over what the mirror takes from the game folder, the same for bringing it in step and for
// telling whether that is needed.
class Walk {
 public:
  Walk(const fs::path& game, const fs::path& mirror, Visitor& visitor)
      : game_(game), mirror_(mirror), visitor_(visitor) {}

  void run() {
    for (const char* name : kTopFiles)
      note("root/" + std::string(name), visitor_.file(game_ / name, mirror_ / name, name));

    // The files directly in MTA land at the mirror's top, not in an MTA sub-folder.
    const fs::path mta = game_ / "MTA";
    for (const auto& entry : listFolder(mta, visitor_.logs()).value_or(std::vector<Entry>{})) {
      if (entry.isDir || staysOutOfMirror(entry.name)) continue;
      note("MTA/" + entry.name,
           visitor_.file(mta / toPath(entry.name), mirror_ / toPath(entry.name), "MTA/" + entry.name));
    }

    for (const char* name : kMtaFolders)
      tree("MTA/" + std::string(name), mirror_ / name, {}, "MTA/" + std::string(name));

    // The browser cache is the client's own, per machine.
    tree("MTA/cef", mirror_ / "cef", {"cache"}, "cef");

    // The game folder's own data and skins only seed a mirror that has none yet.
    for (const char* name : kTopFolders)
      if (!pathStatus(mirror_ / name).exists()) tree(name, mirror_ / name, {}, "root/" + std::string(name));

    for (const char* name : kEmptyFolders) (void)visitor_.folder(mirror_ / toPath(name));
  }

 private:
  void note(const std::string& what, const Status& done) {
    if (!done && visitor_.logs()) logf("skip {}: {}", what, done.error().text());
  }

  // The tree at `gamePath` in the game folder, into `target`, leaving out the relative paths in `skipped`
  // (compared with regard to case, "/" between names) with everything under them. A missing one is passed
  // over.
  void tree(const std::string& gamePath, const fs::path& target, const std::vector<std::string>& skipped,
            const std::string& what) {
    const fs::path source = (game_ / toPath(gamePath)).make_preferred();
    std::error_code ec;
    platform::EntryKind kind = platform::entryKind(source, ec);
    if (ec || kind == platform::EntryKind::missing) return;
    note(what, entry(gamePath, source, target, ".", kind == platform::EntryKind::folder, skipped));
  }

  // One entry of a tree's walk: a folder is mirrored before its contents, in name order. A folder that
  // can't be listed is passed over with its contents; the first folder or file that can't be made or
  // copied ends the whole walk.
  Status entry(const std::string& gamePath, const fs::path& source, const fs::path& target, const std::string& relative,
               bool isDir, const std::vector<std::string>& skipped) {
    if (isSkipped(relative, skipped)) return {};
    const bool top = relative == ".";
    const fs::path from = top ? source : source / toPath(relative);
    const fs::path to = top ? target : target / toPath(relative);
    const std::string fromGame = top ? gamePath : gamePath + "/" + relative;
    if (!isDir) return visitor_.file(from, to, fromGame);
    auto entries = listFolder(from, visitor_.logs());
    if (!entries) return {};
    if (auto made = visitor_.folder(to); !made) return made;
    for (const auto& child : *entries) {
      std::string below = top ? child.name : relative + "/" + child.name;
      if (auto done = entry(gamePath, source, target, below, child.isDir, skipped); !done) return done;
    }
    return {};
  }

  const fs::path& game_;
  const fs::path& mirror_;
  Visitor& visitor_;
};

std::error_code linkRefused() { return std::make_error_code(std::errc::too_many_symbolic_link_levels); }

bool isLink(const fs::path& path) {
  std::error_code ec;
  return platform::entryKind(path, ec) == platform::EntryKind::link;
}

// Streams the source's bytes, opened as a plain file (never through a link), into a new file beside the
// target, hashing them on the way; only when they match `digest` (when one is given) does the copy take
// the target's place, in one rename that replaces whatever is there rather than writing through it. Only
// the content travels: no times, attributes or permissions.
Status copyChecked(const fs::path& source, const fs::path& target, const std::string& digest) {
  auto close = [](std::FILE* file) { std::fclose(file); };
  std::unique_ptr<std::FILE, decltype(close)> in(platform::openPlainFile(source), close);
  if (!in) return fail(systemError("open", source, lastRuntimeError()));
  const fs::path partial = partialBeside(target);
  std::error_code ec;
  if (isLink(partial)) platform::removeLink(partial, ec);
  std::unique_ptr<std::FILE, decltype(close)> out(platform::openFile(partial, "wb"), close);
  if (!out) return fail(systemError("open", partial, lastRuntimeError()));
  auto discard = [&](Error why) {
    out.reset();
    fs::remove(partial, ec);
    return fail(std::move(why));
  };
  Sha256 hash;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n < buffer.size() && std::ferror(in.get())) return discard(systemError("read", source, lastRuntimeError()));
    if (n == 0) break;
    hash.update(buffer.data(), n);
    if (std::fwrite(buffer.data(), 1, n, out.get()) != n)
      return discard(systemError("write", partial, lastRuntimeError()));
  }
  if (std::fclose(out.release()) != 0) return discard(systemError("close", partial, lastRuntimeError()));
  if (const std::string got = hash.finishHex(); !digest.empty() && got != digest)
    return discard(Error(fmt::format("контрольная сумма не совпала: got={} want={}", got, digest)));
  fs::rename(partial, target, ec);
  if (ec) return discard(systemError("rename", target, ec));
  return {};
}

// Brings each part over: a folder made where it is missing (never through a link), a file copied when the
// mirror has none or its length differs from the source's. Lengths alone decide: the mirror is brought up
// to date before every launch, and an unchanged tree must cost only status queries.
class Copier : public Visitor {
 public:
  Copier(const fs::path& mirror, std::map<std::string, std::string> digests)
      : mirror_(mirror), digests_(std::move(digests)) {}

  Status folder(const fs::path& target) override { return makeDirs(target, fs::perms(0755), mirror_); }

  Status file(const fs::path& source, const fs::path& target, const std::string& gamePath) override {
    // Nothing is read or written through a link at either end.
    for (const fs::path& end : {source, target})
      if (isLink(end)) return fail(systemError("copy", end, linkRefused()));
    PathStatus from = pathStatus(source);
    if (!from.exists()) return fail(systemError("stat", source, from.error));
    PathStatus to = pathStatus(target);
    if (to.exists() && to.size == from.size) return {};
    auto listed = digests_.find(lookupKey(gamePath));
    auto copied = copyChecked(source, target, listed == digests_.end() ? "" : listed->second);
    // A listed file that differs from its digest is not copied; the walk goes on, and it is named at the end.
    if (!copied && listed != digests_.end() && copied.error().text().starts_with("контрольная сумма")) {
      logf("не копирую {} в ProgramData: {}", gamePath, copied.error().text());
      differing_.push_back(gamePath);
      return {};
    }
    return copied;
  }

  bool logs() const override { return true; }
  const std::vector<std::string>& differing() const { return differing_; }

 private:
  const fs::path& mirror_;
  const std::map<std::string, std::string> digests_;
  std::vector<std::string> differing_;
};

// Only looks: anything the copier would make or copy means the mirror needs doing. Where the copier
// refuses (a link at either end), it would do nothing, so nothing is needed there either: a planted link
// never makes the launcher ask for more at every start.
class Comparer : public Visitor {
 public:
  Status folder(const fs::path& target) override {
    std::error_code ec;
    platform::EntryKind kind = platform::entryKind(target, ec);
    if (kind == platform::EntryKind::link) return fail(systemError("mkdir", target, linkRefused()));
    if (kind != platform::EntryKind::folder) needed_ = true;
    return {};
  }
  Status file(const fs::path& source, const fs::path& target, const std::string&) override {
    if (isLink(source) || isLink(target)) return {};
    PathStatus from = pathStatus(source);
    if (!from.exists()) return {};
    PathStatus to = pathStatus(target);
    if (!to.exists() || to.size != from.size) needed_ = true;
    return {};
  }
  bool logs() const override { return false; }
  bool needed() const { return needed_; }

 private:
  bool needed_ = false;
};

// The first part of `path`, from below its root, that is a link: what is made below it would land
// wherever it points.
std::optional<fs::path> linkOnThePath(const fs::path& path) {
  fs::path part = path.root_path();
  for (const fs::path& name : path.relative_path()) {
    part /= name;
    if (isLink(part)) return part;
  }
  return std::nullopt;
}

Status ensureMirror(const fs::path& game, const fs::path& mirror, std::map<std::string, std::string> digests) {
  if (auto link = linkOnThePath(mirror))
    return fail(Error::wrap(fmt::format("не создать {}", toText(mirror)), systemError("mkdir", *link, linkRefused())));
  if (auto made = makeDirs(mirror, fs::perms(0755), mirror); !made)
    return fail(Error::wrap(fmt::format("не создать {}", toText(mirror)), made.error()));
  Copier copier(mirror, std::move(digests));
  Walk(game, mirror, copier).run();
  if (!copier.differing().empty()) {
    std::string names;
    for (const std::string& name : copier.differing()) names += (names.empty() ? "" : ", ") + name;
    return fail(fmt::format("в ProgramData не скопированы файлы, не совпавшие с манифестом: {}", names));
  }
  logf("✅ ProgramData core обновлён");
  return {};
}

}  // namespace

bool mirrorNeedsUpdate(const fs::path& gameFolder, const fs::path& mirror) {
  // Through a link on its path the mirror is never made: asking for more would change nothing.
  if (linkOnThePath(mirror)) return false;
  std::error_code ec;
  if (platform::entryKind(mirror, ec) != platform::EntryKind::folder) return true;
  Comparer comparer;
  Walk(gameFolder, mirror, comparer).run();
  return comparer.needed();
}

bool mayWriteMirror(const fs::path& mirror) {
  fs::path folder = mirror;
  std::error_code ec;
  platform::EntryKind kind;
  while ((kind = platform::entryKind(folder, ec)) == platform::EntryKind::missing && folder.has_relative_path())
    folder = folder.parent_path();
  // A link, a file or what can't be asked where the folder would be: nothing the launcher writes itself.
  if (kind != platform::EntryKind::folder) return false;
  auto random = randomBytes(8);
  if (!random) return false;
  const fs::path probe = folder / (".varnok-probe-" + toHex(*random));
  if (!fs::create_directory(probe, ec)) return false;
  fs::remove(probe, ec);
  return true;
}

Status ensureProgramDataCore(const std::string& gameFolder, const fs::path& mirror,
                             const Result<ClientManifest>& verified) {
  if (!verified) logf("файлы ProgramData не сверяются с манифестом: {}", verified.error().text());
  return ensureMirror(toPath(gameFolder), mirror,
                      verified ? listedDigests(*verified) : std::map<std::string, std::string>{});
}

}  // namespace varnok

/*
 * Fills a folder with a fixed list of small files, a copy of a given program and as many numbered
 * resource files as the options ask for. The arguments are checked and all sizes worked out before
 * anything is written. One generator, seeded from the options, runs through the files in list
 * order, so changing the order or the size of one file can change the bytes of those after it.
 */
#include "sample_client.h"

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

namespace varnok::devservice {

namespace fs = std::filesystem;

namespace {

struct SampleFile {
  std::string path;
  std::int64_t size;  // pseudo-random bytes; ignored when `text` is set
  std::string text;
};

// The order matters: writeSampleClient() grows the entry at index 1, models/gta3.img, when there
// are no extra files. An entry with text takes its length from the text, so its size stays 0.
std::vector<SampleFile> baseFiles() {
  return {
      {"gta_sa.exe", 4096, ""},
      {"models/gta3.img", 8192, ""},
      {"MTA/coreconfig.xml", 0,
       "<mainconfig>\n  <nick>Player</nick>\n  <fps_limit>100</fps_limit>\n  <language>ru</language>\n</mainconfig>\n"},
      {"MTA/core.dll", 2048, ""},
      {"MTA/game_sa.dll", 2048, ""},
      {"MTA/netc.dll", 2048, ""},
      {"MTA/data/gta_sa_diff.dat", 1024, ""},
      {"MTA/data/fonts/default font.ttf", 1024, ""},
      {"MTA/cef/cef.pak", 2048, ""},
      {"MTA/cef/locales/ru.pak", 512, ""},
      {"mods/deathmatch/resources/varnok-hud/meta.xml", 0,
       "<meta>\n  <info author=\"Varnok\" type=\"script\" />\n  <script src=\"client.lua\" type=\"client\" />\n</meta>\n"},
      {"mods/deathmatch/resources/varnok-hud/client.lua", 0,
       "addEventHandler(\"onClientRender\", root, function()\n  dxDrawText(\"Varnok\", 20, 20)\nend)\n"},
  };
}

// SplitMix64: the state moves on by a fixed step and each output is a mix of it, so a seed gives
// the same numbers with any standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

Status writeFile(const fs::path& path, const SampleFile& file, Random& random) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot create " + path.string());
  if (!file.text.empty()) {
    out << file.text;
  } else {
    // 8192 words of 8 bytes make 64 KiB. The whole block is refilled even for a short tail, so a
    // 512-byte file uses up as many numbers as a 64 KiB one.
    std::vector<std::uint64_t> block(8192);
    for (std::int64_t left = file.size; left > 0;) {
      for (auto& word : block) word = random.next();
      auto n = static_cast<std::streamsize>(std::min<std::int64_t>(left, block.size() * sizeof(std::uint64_t)));
      out.write(reinterpret_cast<const char*>(block.data()), n);
      left -= n;
    }
  }
  // Flushing here brings out errors of writes still held in the stream's buffer, such as a full
  // disk.
  if (!out.flush()) return fail("cannot write " + path.string());
  fs::permissions(path, fs::perms(0644), ec);  // the same modes whatever the umask
  return {};
}

}  // namespace

Status writeSampleClient(const SampleClientOptions& options) {
  std::error_code ec;
  if (fs::exists(options.outDir) && !fs::is_empty(options.outDir, ec))
    return fail("the folder is not empty, nothing written: " + options.outDir.string());
  if (!fs::is_regular_file(options.standInGame))
    return fail("no stand-in game program at " + options.standInGame.string());

  std::vector<SampleFile> files = baseFiles();
  // +1: the stand-in game, copied rather than generated.
  std::int64_t extra = std::max<std::int64_t>(0, options.files - static_cast<std::int64_t>(files.size()) - 1);
  std::int64_t fixedBytes = static_cast<std::int64_t>(fs::file_size(options.standInGame, ec));
  for (const SampleFile& file : files) fixedBytes += file.text.empty() ? file.size : static_cast<std::int64_t>(file.text.size());
  std::int64_t spare = std::max<std::int64_t>(0, options.bytes - fixedBytes);
  for (std::int64_t i = 0; i < extra; ++i) {
    // The remainder goes out one byte each to the first files: 10 spare bytes over 3 files give 4,
    // 3 and 3.
    std::int64_t share = spare / extra + (i < spare % extra ? 1 : 0);
    files.push_back({fmt::format("mods/deathmatch/resources/pack/res_{:05}.dat", i), share, ""});
  }
  if (extra == 0) files[1].size += spare;  // models/gta3.img carries what no extra file takes

  fs::create_directories(options.outDir, ec);
  if (ec) return fail("cannot create " + options.outDir.string() + ": " + ec.message());
  fs::path game = options.outDir / "Multi Theft Auto.exe";
  fs::copy_file(options.standInGame, game, ec);
  if (ec) return fail("cannot copy the stand-in game: " + ec.message());
  fs::permissions(game, fs::perms(0755), ec);

  Random random(options.seed);
  for (const SampleFile& file : files) {
    // A failure leaves the files written so far, and the next run refuses the folder until it is
    // emptied.
    if (auto ok = writeFile(options.outDir / file.path, file, random); !ok) return ok;
  }
  return {};
}

}  // namespace varnok::devservice

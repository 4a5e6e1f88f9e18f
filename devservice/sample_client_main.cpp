// varnok-sample-client: writes a small folder shaped like the game client, for the demo, the tests and
// the benchmarks.
//
//   varnok-sample-client --out FOLDER [--files N] [--bytes TOTAL] [--seed S] [--game PROGRAM]
//
// --files and --bytes grow the client with resource files (the benchmarks' knobs). The stand-in
// "Multi Theft Auto.exe" is a copy of PROGRAM, by default varnok-stand-in-game beside this program.

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "sample_client.h"

using namespace varnok;
using namespace varnok::devservice;
namespace fs = std::filesystem;

namespace {

int usage(const std::string& problem) {
  std::cerr << "varnok-sample-client: " << problem << "\n"
            << "usage: varnok-sample-client --out FOLDER [--files N] [--bytes TOTAL] [--seed S] [--game PROGRAM]\n";
  return 2;
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  SampleClientOptions options;
  std::error_code ec;
  options.standInGame = fs::read_symlink("/proc/self/exe", ec).parent_path() / "varnok-stand-in-game";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
    std::string_view value = argv[++i];
    if (arg == "--out") {
      options.outDir = value;
    } else if (arg == "--game") {
      options.standInGame = value;
    } else if (arg == "--files") {
      if (!parseNumber(value, options.files) || options.files < 0) return usage("--files needs a number");
    } else if (arg == "--bytes") {
      if (!parseNumber(value, options.bytes) || options.bytes < 0) return usage("--bytes needs a number");
    } else if (arg == "--seed") {
      if (!parseNumber(value, options.seed)) return usage("--seed needs a number");
    } else {
      return usage("unknown argument " + std::string(arg));
    }
  }
  if (options.outDir.empty()) return usage("--out is required");
  if (auto ok = writeSampleClient(options); !ok) return std::cerr << "varnok-sample-client: " << ok.error().text() << "\n", 1;
  std::cout << "sample client written to " << options.outDir.string() << std::endl;
  return 0;
}

// Extraction of arbitrary archives: whatever the bytes, unzipInto returns (an error or success) and
// writes nothing outside the destination. The destination sits deep inside a scratch folder of its own,
// and after each input every path in that folder must be one of the destination's ancestors or below the
// destination. The archive itself waits in a folder apart.

#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/unzip.h"

namespace {

namespace fs = std::filesystem;

fs::path inputFolder;
fs::path scratch;
fs::path destination;

fs::path temporaryFolder(const char* name) {
  std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

bool allowed(const fs::path& path) {
  // The destination and the folders that lead to it.
  for (fs::path p = destination; p != scratch; p = p.parent_path())
    if (path == p) return true;
  auto relative = path.lexically_relative(destination);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  inputFolder = temporaryFolder("varnok-fuzz-input");
  scratch = temporaryFolder("varnok-fuzz-archive");
  // An entry that climbs out of the destination lands in the scratch folder as long as it climbs fewer
  // levels than this; an escape by more levels also shows with fewer, which the fuzzer tries as well.
  destination = scratch / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "h" / "game";
  // A small archive may unpack to a great deal: files beyond this size fail to write instead of filling
  // the disk, which is an extraction error like any other.
  rlimit limit{64 << 20, 64 << 20};
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, SIG_IGN);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    fs::remove_all(inputFolder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = inputFolder / "input.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directories(destination);
  (void)varnok::unzipInto(archive, destination);

  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(scratch, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!allowed(it->path())) {
      std::fprintf(stderr, "written outside the destination: %s\n", it->path().c_str());
      std::abort();
    }
    // Folders made without permissions must not keep the cleanup out.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(scratch / "a", ec);
  return 0;
}

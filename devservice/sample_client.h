#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace varnok::devservice {

struct SampleClientOptions {
  std::filesystem::path outDir;
  std::filesystem::path standInGame;  // the program copied in as "Multi Theft Auto.exe"
  std::int64_t files = 0;             // at least the client's own files; more are added as resources
  std::int64_t bytes = 0;             // total size; 0 keeps the files small
  std::uint64_t seed = 1;
};

// Writes a small folder shaped like the real client: the stand-in "Multi Theft Auto.exe", gta_sa.exe,
// models/gta3.img, files in MTA/ (coreconfig.xml, data, cef) and mods/deathmatch/resources. The
// content is pseudo-random from `seed`, so the same options give the same bytes.
Status writeSampleClient(const SampleClientOptions& options);

}  // namespace varnok::devservice

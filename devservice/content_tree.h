#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace varnok::devservice {

// The content tree, kept in <data>/content beside the release: what any plain server or cache can hold,
// each entry named by a digest and never changed once written, so it may be cached for ever:
//   files/<sha256>          every listed file, by its own digest
//   chunks/<sha256>         the chunk index of a large file, by the file's digest
//   blocks/<sha256>         its block sums, named the same way
//   archive/<sha256>.zip    the whole client's archive
//   launcher/<sha256>.exe   a launcher build
// Entries of earlier releases stay, so a launcher halfway through an older one still finds its bytes.
inline std::filesystem::path contentTreePath(const std::filesystem::path& dataDir) { return dataDir / "content"; }

// Puts the file `source`, whose SHA-256 is `sourceSha256`, at `name` in the tree (e.g. "files/<sha256>"). An
// entry already holding exactly those bytes is kept as it is; anything else there (a broken copy) is
// replaced. The copy is written beside its place and renamed into it, so a server never serves part of one.
Status placeContentEntry(const std::filesystem::path& tree, const std::string& name,
                         const std::filesystem::path& source, const std::string& sourceSha256);

}  // namespace varnok::devservice

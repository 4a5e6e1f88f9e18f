/*
 * Fills the tree one entry at a time, hashing what already stands at the name and copying only
 * when that differs.
 */
#include "content_tree.h"

#include <unistd.h>

#include "common/crypto.h"

namespace varnok::devservice {

namespace fs = std::filesystem;

Status placeContentEntry(const fs::path& tree, const std::string& name, const fs::path& source,
                         const std::string& sourceSha256) {
  const fs::path entry = tree / name;
  std::error_code ec;
  if (fs::is_regular_file(entry, ec)) {
    // An entry that can't be hashed counts as a mismatch and is copied again.
    auto held = sha256File(entry);
    if (held && *held == sourceSha256) return {};
  }
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return fail("cannot create " + entry.parent_path().string() + ": " + ec.message());
  fs::path partial = entry;
  // The process id keeps two processes from writing into the same partial file.
  partial += ".tmp-" + std::to_string(::getpid());
  fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(partial, fs::perms(0644), ec);
  if (!ec) fs::rename(partial, entry, ec);
  if (ec) {
    // A separate code, so the cleanup can't overwrite the error reported below.
    std::error_code ignored;
    fs::remove(partial, ignored);
    return fail("cannot write " + entry.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace varnok::devservice

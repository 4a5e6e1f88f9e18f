#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::devservice {

Result<std::string> readFile(const std::filesystem::path& path);

// Writes `data` into a temporary file beside `path` and renames it over `path`, so a reader never sees
// half a file. `perms` are the new file's permission bits.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                       std::filesystem::perms perms = std::filesystem::perms(0644));

}  // namespace varnok::devservice

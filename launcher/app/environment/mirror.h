#pragma once

#include <filesystem>

#include "base/error.h"

namespace varnok {

// Copies when the target is missing or its length differs from the source's. Lengths alone decide: the
// mirror is brought up to date before every launch, and an unchanged tree must cost only status queries.
Status copyIfNewer(const std::filesystem::path& source, const std::filesystem::path& target);

// Streams the source's content into the target (created or truncated, 0666 less the umask). Only the
// content travels: no times, attributes or permissions.
Status copyFile(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace varnok

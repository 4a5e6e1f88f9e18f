#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// Copies when the target is missing or its length differs from the source's. Lengths alone decide: the
// mirror is brought up to date before every launch, and an unchanged tree must cost only status queries.
Status copyIfNewer(const std::filesystem::path& source, const std::filesystem::path& target);
// Whether copyIfNewer would copy: the source is there, neither end is a link, and the target is missing or
// of another length.
bool copyWanted(const std::filesystem::path& source, const std::filesystem::path& target);

// What App::EnsureProgramDataCore would copy or make in the mirror for `gameFolder`, by the same rule and
// without writing anything: empty when the mirror is in step. Asks only what the player may ask.
std::vector<std::filesystem::path> mirrorOutOfStep(const platform::Folders& folders, const std::string& gameFolder);

// Streams the source's content into the target (created or truncated, 0666 less the umask). Only the
// content travels: no times, attributes or permissions.
Status copyFile(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace varnok

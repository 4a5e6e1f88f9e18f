#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "update/manifest.h"

namespace varnok {

// Brings the shared-data mirror at `mirror` in step with the game folder; a file `verified` lists is copied
// only when its bytes match its digest (without a verified manifest the files go unchecked, and the log says
// why). Files that differ are named in the error, after everything else is copied.
Status ensureProgramDataCore(const std::string& gameFolder, const std::filesystem::path& mirror,
                             const Result<ClientManifest>& verified);

// Whether the mirror at `mirror` differs from what bringing it in step with `gameFolder` would make of it,
// by the same rule: a folder or file missing, or a file whose length differs from the game folder's. Only
// status queries: the launcher asks it as the player, before it asks for anything more.
bool mirrorNeedsUpdate(const std::filesystem::path& gameFolder, const std::filesystem::path& mirror);

// Whether this process may write the mirror's folder: a folder can be made in it or, while it is not there
// yet, in the nearest real folder on its path (the one the mirror's folders would be made in). When the
// player may, the launcher keeps the mirror in step itself.
bool mayWriteMirror(const std::filesystem::path& mirror);

}  // namespace varnok

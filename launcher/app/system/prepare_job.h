#pragma once

#include <string_view>

#include "app/app.h"
#include "base/error.h"
#include "system/system_program.h"

namespace varnok {

// Where the launcher leaves the exact bytes of the last manifest it verified, in the game folder, for the
// system program to check again itself. The cleanup keeps it.
inline constexpr std::string_view kGameFolderManifestName = ".varnok-manifest.json";

// The "prepare" job: prepares the system for the game in the job's folder. Reads the manifest the launcher
// left there, checks its signature with the deployment's key and its version against the highest the system
// program has accepted (an older one is refused, an equal or higher one recorded), then runs the system
// steps (prepareSystemSteps). Fails when the manifest does not hold, or when the steps do.
Status runPrepareJob(SystemJobContext& context);

// The system steps for a game folder, in order: the client's machine-wide registry values, the shared-data
// mirror, DirectPlay, the Visual C++ runtime and DirectX. The registry values and the mirror stop the
// sequence when they fail (a client that can't find its folder or its shared files won't run); a component
// that fails is logged and the next one follows.
Status prepareSystemSteps(App& app, const std::string& gameFolder);

}  // namespace varnok

#pragma once

#include <string>
#include <vector>

#include "page/event_sink.h"
#include "base/error.h"
#include "platform/platform.h"
#include "update/manifest.h"

namespace varnok {

// Whether the shared-data mirror counts among the steps: the finalisation after a download brings it up to
// date, the preparation of a folder that already holds the game leaves it alone.
enum class SystemSteps { withMirror, withoutMirror };

// What the system program's "prepare" job would still do for `gameFolder`, found out as the player: the
// client's registry values read and compared, the mirror compared by its own rule, the components looked up
// (the Visual C++ runtime in the system folder; DirectPlay and the DirectX installer's digest in the system
// program's store). Each item is named in Russian for the player ("ключи реестра клиента", ...); empty when
// nothing is due. An installer counts only as `verified` lists it.
std::vector<std::string> systemStepsDue(platform::Platform& platform, const Result<ClientManifest>& verified,
                                        const std::string& gameFolder, SystemSteps steps);

// Starts the system program (varnok-system beside the launcher) once with "prepare" for `gameFolder` when
// anything is due, after leaving the last verified manifest's bytes in the game folder for it; on a prepared
// machine it starts nothing. Shown to the page as the finalising step "system". The player declining the
// system's prompt is an error that says what was not done and what it means; so is a job that failed.
Status prepareSystemIfDue(platform::Platform& platform, EventSink* shell, const std::string& gameFolder,
                          SystemSteps steps);

}  // namespace varnok

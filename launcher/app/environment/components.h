#pragma once

#include <string>

#include "page/event_sink.h"
#include "base/error.h"
#include "platform/platform.h"
#include "service/update_service.h"
#include "update/manifest.h"

namespace varnok {

// Enables the DirectPlay feature unless the system says it is enabled already.
Status enableDirectPlay(platform::Platform& platform);

// The installers of the game folder run only as `verified` lists them (in the launcher the last verified
// manifest, in the system program the one it read and checked itself); one that fails its check is reported
// to `service`.
Status ensureVCppRedistributable(platform::Platform& platform, const UpdateService& service,
                                 const Result<ClientManifest>& verified, const std::string& gameFolder);
Status ensureDirectX(platform::Platform& platform, const UpdateService& service, const Result<ClientManifest>& verified,
                     const std::string& gameFolder);

// Brings a freshly downloaded game folder into a runnable state; runs at the end of every download. The system
// steps it needs are shown to `shell`'s page.
Status finalizeInstallation(platform::Platform& platform, EventSink* shell, const std::string& gameFolder);
// The same for a folder that already holds the game, without the shared-data mirror.
Status prepareSystem(platform::Platform& platform, EventSink* shell, const std::string& gameFolder);

}  // namespace varnok

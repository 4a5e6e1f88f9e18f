#pragma once

#include <vector>

#include "page/event_sink.h"
#include "page/records.h"
#include "base/error.h"
#include "platform/platform.h"
#include "service/update_service.h"

namespace varnok {

// Fetches and verifies the service's signed manifest, compares the player's game folder with it, removes stray
// files and answers which files to fetch. The comparison and the cleanup are shown to `shell`'s page.
Result<UpdateCheckResult> checkClientUpdate(platform::Platform& platform, EventSink* shell,
                                            const UpdateService& service);

// Fetches the listed files into the player's game folder, as many at once as the player chose, then finalises
// the installation. Each file must be listed by the last verified manifest with the same path, digest and
// size, or nothing is fetched; each goes into its place only once its digest matches. "download:progress"
// goes to `shell`'s page.
Status downloadClientFiles(platform::Platform& platform, EventSink* shell, const UpdateService& service,
                           const std::vector<ClientFileInfo>& files);

}  // namespace varnok

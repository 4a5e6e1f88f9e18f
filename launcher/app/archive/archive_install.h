#pragma once

#include <cstdint>
#include <string>

#include "page/event_sink.h"
#include "base/error.h"
#include "platform/platform.h"
#include "service/update_service.h"

namespace varnok {

// Downloads the whole client as one ZIP archive into a file beside the player's game folder (resuming a broken
// transfer within the call), checks its length and digest, extracts what the last verified manifest lists into
// the game folder and finalises the installation. The archive's address, digest and size must be the last
// verified manifest's. Emits "download:progress" to `shell` while the archive downloads. A size of 0 or less,
// an empty digest: not checked.
Status downloadAndExtractArchive(platform::Platform& platform, EventSink* shell, const UpdateService& service,
                                 const std::string& url, const std::string& sha256, std::int64_t size);

// Removes the client files that the last verified manifest no longer lists.
Status cleanupAfterArchive(platform::Platform& platform, EventSink* shell, const UpdateService& service);

}  // namespace varnok

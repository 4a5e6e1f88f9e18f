#pragma once

#include <string>
#include <vector>

#include "page/event_sink.h"
#include "page/records.h"
#include "base/error.h"
#include "service/update_service.h"

namespace varnok {

// Removes the files of the game folder that `files` does not list (outside the client's runtime folders), then
// one level of empty folders; the removal is shown to `shell`'s page. In a folder not yet known as the
// client's that holds files of someone else's, nothing is removed and the refusal is reported to `service`.
Status cleanupFiles(EventSink* shell, const UpdateService& service, const std::string& gameFolder,
                    const std::vector<ClientFileInfo>& files);

// Deletes the install-once configuration files of the game folder, so the next check lists them afresh.
Status resetInstallOnceFiles(const std::string& gameFolder);

}  // namespace varnok

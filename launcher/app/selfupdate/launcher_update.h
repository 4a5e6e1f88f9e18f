#pragma once

#include "page/records.h"
#include "base/error.h"
#include "platform/platform.h"
#include "selfupdate/version_document.h"
#include "service/update_service.h"

namespace varnok {

// The service the launcher's updates come from, with the key the version document must be signed with: the
// deployment's own launcher key when it names one, else the manifest's.
UpdateService launcherService(UpdateService service);

// Compares the service's launcher version with our own: any difference means an update. A version document
// that does not pass its checks counts as no update and is reported to `service`.
Result<UpdateCheckResult> checkLauncherUpdate(platform::Platform& platform, const UpdateService& service);
// Downloads and verifies the served launcher and starts what replaces it (the replacement script where the
// player may write the launcher's folder, else the system program). The caller then ends the launcher.
Status performLauncherUpdate(platform::Platform& platform, const UpdateService& service);

}  // namespace varnok

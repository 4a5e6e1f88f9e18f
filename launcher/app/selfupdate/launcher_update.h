#pragma once

#include "app/app.h"
#include "base/error.h"
#include "selfupdate/version_document.h"

namespace varnok {

struct UpdateService;

// The bound operations' work against a given service (the deployment's, or a test's own).
Result<UpdateCheckResult> checkLauncherUpdate(App& app, const UpdateService& service);
Status performLauncherUpdate(App& app, const UpdateService& service);

}  // namespace varnok

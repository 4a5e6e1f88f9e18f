#pragma once

#include <string>

#include "base/error.h"
#include "service/update_service.h"

namespace varnok {

// Asks the service whether the sign-in token is still valid: true on 200, false on 401 or an empty token; any
// other status is an error.
Result<bool> checkAuth(const UpdateService& service, const std::string& token);

}  // namespace varnok

// The page's operations that only ask the service.

#include "app/app.h"
#include "service/check_auth.h"

namespace varnok {

Result<bool> App::CheckAuth(const std::string& token) { return checkAuth(service(), token); }

}  // namespace varnok

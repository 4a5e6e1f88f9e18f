#pragma once

#include <string_view>

#include "base/error.h"

namespace varnok {

// Succeeds when a request can be formed for `url`: an absolute http or https address that parses. Addresses
// that come from the service (archive, launcher download) are checked before anything is fetched.
Status checkRequestURL(std::string_view url);

}  // namespace varnok

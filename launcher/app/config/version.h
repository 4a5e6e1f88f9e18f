#pragma once

#include <string_view>

namespace varnok {

// The launcher's own version, compared with the service's by the self-update and sent in error reports.
inline constexpr std::string_view Version = "1.0.3";

}  // namespace varnok

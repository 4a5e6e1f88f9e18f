#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// How a job the launcher asked of the system program ended.
struct SystemJobOutcome {
  enum class End { done, declined, failed };
  End end = End::done;
  int exitCode = 0;
  std::string reason;  // a failed job's own reason (the last line it wrote), where the system lets it be read
};

// Starts the system program (varnok-system beside the launcher) with administrator rights for `job` on
// `folder`, and waits for it to end. A development build passes it the places the launcher works with, as
// the overrides only such a build of it takes. Fails only when the program could not be started.
Result<SystemJobOutcome> runSystemJob(platform::Platform& platform, std::string_view job, const std::string& folder);

}  // namespace varnok

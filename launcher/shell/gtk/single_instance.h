#pragma once

#include <filesystem>
#include <functional>

namespace varnok::shell {

// One launcher at a time for a data folder: two would write into one game folder at once. The first start
// holds a lock on "launcher.lock" in `folder` for as long as it runs (the system lets go of it however the
// process ends) and listens on "launcher.socket" beside it, calling `present` on the main loop whenever a
// later start knocks. A later start knocks and gets false. Runs on the main thread, before the main loop.
bool claimFirstInstance(const std::filesystem::path& folder, std::function<void()> present);

}  // namespace varnok::shell

#pragma once

#include <string>

#include "base/error.h"

namespace varnok {

// Makes the folders the client expects inside the game folder and never creates itself, and its empty server
// list where there is none. What can't be made is logged; nothing fails the whole.
Status ensureRuntimeDirs(const std::string& gameFolder);

}  // namespace varnok

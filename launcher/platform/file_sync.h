#pragma once

#include <cstdio>

namespace varnok::platform {

// Pushes what was written to an open file through the C library and the system's cache to the disk, so it
// survives a crash or a power cut. False with errno set when that fails.
bool syncFile(std::FILE* file);

}  // namespace varnok::platform

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// One of the client's machine-wide registry keys with the values it must hold for a game folder.
struct ClientRegistryKey {
  const char* path;
  const char* failure;  // the error's text when the key can't be made
  std::vector<std::pair<const char*, std::string>> values;
};

// The keys and values ensureRegistryKeys writes for `gameFolder`, in the order it writes them.
std::vector<ClientRegistryKey> clientRegistryKeys(const std::string& gameFolder);

// Writes the client's keys for `gameFolder`. Fails only when a key can't be made; a value that can't be written
// is left out and the next follows.
Status ensureRegistryKeys(platform::Registry& registry, const std::string& gameFolder);

// Whether the registry holds every one of those values already, read without writing anything (as the player,
// who may read the machine-wide registry but not write it).
bool clientRegistryKeysInPlace(platform::Registry& registry, const std::string& gameFolder);

}  // namespace varnok

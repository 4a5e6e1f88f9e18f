/*
 * Joins a host's base address and a path after stripping the base's trailing slashes.
 */
#include "hosts/content_host.h"

namespace varnok {

std::string contentURL(const ContentHost& host, std::string_view path) {
  std::string_view base = host.url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/" + std::string(path);
}

}  // namespace varnok

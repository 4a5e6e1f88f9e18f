#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnok {

// A server that holds the content tree under its base address: every listed file at files/<sha256>, the
// chunk indexes and block sums at chunks/<sha256> and blocks/<sha256> (named by their file's digest), the
// archive at archive/<sha256>.zip and the launcher at launcher/<sha256>.exe. What it serves is checked
// against a signed digest, so a host needs no trust of its own.
struct ContentHost {
  std::string url;            // base address, http or https, as signed (a trailing "/" allowed)
  std::int64_t priority = 0;  // the lower, the sooner the host is asked
  std::string region;         // a label of where it stands ("ru"), empty when none

  bool operator==(const ContentHost&) const = default;
};

// The address of `path` (e.g. "files/<sha256>") on `host`.
std::string contentURL(const ContentHost& host, std::string_view path);

}  // namespace varnok

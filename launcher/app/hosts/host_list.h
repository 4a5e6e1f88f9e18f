#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hosts/content_host.h"
#include "platform/platform.h"

namespace varnok {

// The project's list of content hosts (/api/v1/client/hosts), signed with the key that signs the launcher's
// version document, with a serial that grows with every list the project publishes.
struct HostList {
  std::int64_t serial = 0;
  std::vector<ContentHost> hosts;
  std::string signature;  // Ed25519 over hostListSignedBytes, hex
};

// The exact bytes the signature covers, compact JSON with the program's escape table, every member always
// written: {"serial":N,"hosts":[{"url":..,"priority":N,"region":..},..]}.
std::string hostListSignedBytes(const HostList& list);

// The served text: the signed members as signed, then "signature" (left out when empty).
std::string hostListDocument(const HostList& list);

// The name under which the highest accepted serial is kept (see highest_accepted.h).
inline constexpr const char* kHostListSerialName = "HostListSerial";

// Reads a host list: a JSON object whose members are named in lower case as written above (unknown members
// are passed over, of a repeated one the last counts); "serial" and "priority" JSON integers, "url",
// "signature" and "region" texts, a missing or null member empty (or 0), a missing or null "hosts" no hosts.
// Every host needs an absolute http or https address with no query or fragment. Fails on anything else.
Result<HostList> decodeHostList(std::string_view body);

// The list's check before any of its hosts is used: a signature under `publicKeyHex` over the signed bytes,
// and a serial not lower than the highest accepted so far, which it then becomes. An equal serial is the
// same list served again.
Status acceptHostList(platform::Registry& registry, const HostList& list, std::string_view publicKeyHex);

// The same check for a list accepted before (the kept one): signed, and its serial the highest accepted.
Status checkKeptHostList(platform::Registry& registry, const HostList& list, std::string_view publicKeyHex);

}  // namespace varnok

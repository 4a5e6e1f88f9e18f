#pragma once

#include <string>
#include <vector>

namespace varnok {

// Values fixed when the launcher is built, from config/<deployment>.json.
struct Deployment {
  std::string apiBaseURL;                    // service base URL, no trailing slash
  std::string gameServerAddress;             // host:22003
  std::vector<std::string> pinnedKeyHashes;  // "sha256/<Base64 of the SPKI SHA-256>"
  std::string signerPublicKeyHex;            // Ed25519 key that signs the client manifest, 64 hex digits
  std::string extraRootCertPem;              // development builds only: the local service's root
};

const Deployment& deployment();

}  // namespace varnok

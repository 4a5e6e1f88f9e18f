#pragma once

#include <string>
#include <vector>

#include "hosts/content_host.h"

namespace varnok {

// Values fixed when the launcher is built, from config/<deployment>.json.
struct Deployment {
  std::string apiBaseURL;                    // service base URL, no trailing slash
  std::string gameServerAddress;             // host:22003
  std::vector<std::string> pinnedKeyHashes;  // "sha256/<Base64 of the SPKI SHA-256>"
  std::string signerPublicKeyHex;            // Ed25519 key that signs the client manifest, 64 hex digits
  // Ed25519 key that signs the launcher's version document when the project keeps one apart; empty: the
  // manifest's signer signs it too.
  std::string launcherSignerPublicKeyHex;
  // The organisation whose Authenticode signature the component installers must carry on Windows
  // ("Microsoft Corporation": both are Microsoft's).
  std::string installerSigner;
  // The release is Authenticode-signed: a new launcher executable must carry the running one's signer.
  bool releaseSigned = false;
  std::string extraRootCertPem;              // development builds only: the local service's root
  // The content hosts a first start takes content from, until the service's signed host list is accepted.
  std::vector<ContentHost> contentHosts;
  // Content hosts over plain http may be used (caches on a local network); content is checked by digest.
  bool contentHostsAllowHttp = false;
};

const Deployment& deployment();

}  // namespace varnok

#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/error.h"

namespace varnok::devservice {

// The service's TLS chain, root -> intermediate -> leaf (127.0.0.1 and localhost), kept in <data>/tls:
// root.pem, intermediate.pem, leaf.pem with their .key files, chain.pem (leaf + intermediate, what the
// HTTPS listener sends) and pins.txt (the key pin of leaf, intermediate and root, one a line).
struct TlsFiles {
  std::filesystem::path rootPem;
  std::filesystem::path chainPem;
  std::filesystem::path leafKey;
  std::vector<std::string> pins;  // leaf, intermediate, root: "sha256/" + Base64 of the SPKI's SHA-256
};

// Creates the chain on first use (when any of its files is missing the whole chain is made anew) and
// returns where it lies and its pins.
Result<TlsFiles> ensureTlsFiles(const std::filesystem::path& dataDir);

// The Ed25519 key that signs client manifests, kept in <data>/signing: private.pem (owner-only) and
// public.hex (the 32-byte public key as 64 lower-case hex digits, what the launcher is built with).
class Signer {
 public:
  static Result<Signer> loadOrCreate(const std::filesystem::path& dataDir);

  // The Ed25519 signature of `data` as 128 lower-case hex digits.
  Result<std::string> signHex(std::string_view data) const;
  const std::string& publicKeyHex() const { return publicKeyHex_; }

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::string publicKeyHex_;
};

}  // namespace varnok::devservice

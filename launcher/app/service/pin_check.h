#pragma once

// The key pin check of the shared HTTP client. It is installed into the TLS context of every new connection
// and replaces OpenSSL's certificate verification with: normal verification (chain to a trusted root,
// validity dates, the host name), then the pin check over every certificate the server sent, in the order
// sent. A chain that fails normal verification fails with OpenSSL's own error and never reaches the pin
// check: a certificate for another host must not read as a pinning problem. A key that only sits in the
// local trust store and is not sent by the server never matches.

#include <string>
#include <vector>

#include <openssl/types.h>

#include "common/error.h"

namespace varnok {

// The pin text of a certificate: "sha256/" + standard Base64 of the SHA-256 of its DER SubjectPublicKeyInfo.
Result<std::string> certificatePin(X509* cert);

class PinCheck {
 public:
  // `extraRootPem` (development deployments only) holds roots trusted besides the system's store.
  PinCheck(std::vector<std::string> pins, const std::string& extraRootPem);
  ~PinCheck();
  PinCheck(const PinCheck&) = delete;
  PinCheck& operator=(const PinCheck&) = delete;

  // Prepares a connection's SSL_CTX for a connection to `host` (a name or an IP address): extra roots, peer
  // verification on, the host name checked by normal verification, the pin check. False when the
  // development root could not be read or the host can't be checked.
  bool install(void* sslCtx, const std::string& host) const;

  // Why the last handshake on this thread was refused by the pin check, if it was.
  struct Outcome {
    bool refused = false;
    std::string reason;
  };
  // While a Watch lives, pin refusals on this thread are recorded in its Outcome. libcurl's easy interface
  // runs the handshake on the calling thread, so this ties a refusal to the request that saw it.
  class Watch {
   public:
    explicit Watch(Outcome& outcome);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    Outcome* previous_;
  };

 private:
  static int verify(X509_STORE_CTX* store, void* self);
  Status matches(X509_STORE_CTX* store) const;

  std::vector<std::string> pins_;
  std::vector<X509*> extraRoots_;
  bool extraRootsValid_ = true;
};

}  // namespace varnok

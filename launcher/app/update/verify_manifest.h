#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/deployment.h"

namespace varnok {

// Checks the manifest's Ed25519 signature (pure Ed25519: no pre-hash, no context) over the signed bytes.
// The public key is 64 hex digits, the signature hex digits of either case. Fails with
// "ошибка декодирования ключа: ..." when either is not valid hex; a signature that is valid hex but of
// the wrong length, or that does not verify, is simply not valid.
Result<bool> verifyManifest(std::string_view signedBytes, std::string_view signatureHex,
                            std::string_view publicKeyHex = deployment().signerPublicKeyHex);

}  // namespace varnok

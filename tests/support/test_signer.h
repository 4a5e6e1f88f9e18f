#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "update/verified_manifest.h"

namespace varnok::testing {

// An Ed25519 key of the test's own, for documents the tests sign themselves.
class TestSigner {
 public:
  TestSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    Bytes raw(32);
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size);
    publicKeyHex = toHex(raw);
  }
  std::string signHex(const std::string& data) const {
    Bytes sig(64);
    std::size_t size = sig.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 hashes internally, so no digest is named here and the data goes through the one-call
    // EVP_DigestSign rather than in pieces.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig.data(), &size, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return toHex(sig);
  }
  std::string publicKeyHex;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Makes a manifest listing `files` (path -> content), signed by `signer`, the last verified one, as a check
// would. The signer's key must be the one the launcher checks kept manifests with (useSignerForTesting).
inline Status keepVerifiedListing(platform::Platform& platform, const TestSigner& signer,
                                  const std::map<std::string, std::string>& files, std::int64_t version = 1) {
  ClientManifest manifest;
  manifest.Version = version;
  manifest.Files.emplace();
  for (const auto& [path, content] : files)
    manifest.Files->push_back({path, sha256Hex(content), static_cast<std::int64_t>(content.size())});
  manifest.Signature = signer.signHex(manifestSignedBytes(manifest));
  nlohmann::json document = {
      {"version", version}, {"files", nlohmann::json::array()}, {"signature", manifest.Signature}};
  for (const ClientFileInfo& file : *manifest.Files)
    document["files"].push_back({{"path", file.Path}, {"sha256", file.SHA256}, {"size", file.Size}});
  return acceptVerifiedManifest(platform, manifest, document.dump());
}

}  // namespace varnok::testing

/*
 * Each object generates a fresh key pair, and publicKeyHex has to reach the verifying code before
 * that code can accept what signHex produced.
 */
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "common/crypto.h"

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

}  // namespace varnok::testing

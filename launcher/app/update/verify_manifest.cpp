/*
 * Decodes the hex key and signature and has OpenSSL check them against the signed bytes. An
 * unusable key is an error, while a signature that can't match is a plain false.
 */
#include "update/verify_manifest.h"

#include <openssl/evp.h>

#include <memory>

#include "common/crypto.h"

namespace varnok {

Result<bool> verifyManifest(std::string_view signedBytes, std::string_view signatureHex,
                            std::string_view publicKeyHex) {
  auto key = fromHex(publicKeyHex);
  if (!key) return fail(Error::wrap("ошибка декодирования ключа", key.error()));
  if (key->size() != 32)
    return fail(Error::wrap("ошибка декодирования ключа", Error("открытый ключ должен занимать 32 байта")));
  auto signature = fromHex(signatureHex);
  if (!signature) return fail(Error::wrap("ошибка декодирования ключа", signature.error()));
  // 128 hex digits give the 64 bytes an Ed25519 signature takes.
  if (signature->size() != 64) return false;

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL expects null here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means verified; 0 and negative error codes both come out as false.
  return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(signedBytes.data()), signedBytes.size()) == 1;
}

}  // namespace varnok

/*
 * Derives a key from the machine's volume serial and MAC address and seals a fresh random session
 * key with it for the game client. prepareSessionKey drives the rest: getHardwareKey joins the two
 * texts and hashes them, encryptAESGCM seals the random key under that hash, and the sealed bytes
 * leave as Base64 text. A failure at any step ends the chain and comes back as an error.
 */
#include "identity/identity.h"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace varnok {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSessionKeySize = 32;

// ERR_get_error takes the oldest queued error; clearing the rest keeps them out of the report of a
// later failure on this thread. With an empty queue the text is `what` alone.
Error cryptoError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error(fmt::format("{}: {}", what, text));
}

}  // namespace

Result<std::string> getVolumeSerial(platform::Machine& machine) {
  auto serial = machine.systemVolumeSerial();
  if (!serial) return fail("GetVolumeInformation failed: " + serial.error().text());
  // The padding matters beyond display: 0x1A2B3C gives "001A2B3C", and this text is hashed, so
  // another format would give another hardware key.
  return fmt::format("{:08X}", *serial);
}

Result<std::string> getMACAddress(platform::Machine& machine) {
  auto interfaces = machine.networkInterfaces();
  if (!interfaces) return fail(interfaces.error());
  for (const auto& item : *interfaces) {
    // The first match also decides the hardware key, so if that interface goes down the key
    // changes with it.
    if (!item.up || item.loopback || item.hardwareAddress.empty()) continue;
    std::string text;
    for (std::uint8_t byte : item.hardwareAddress) {
      if (!text.empty()) text += ':';
      text += fmt::format("{:02x}", byte);
    }
    return text;
  }
  return fail("MAC-адрес не найден");
}

Result<Bytes> getHardwareKey(platform::Machine& machine) {
  auto serial = getVolumeSerial(machine);
  if (!serial) return fail(Error::wrap("ошибка получения серийника", serial.error()));
  auto mac = getMACAddress(machine);
  if (!mac) return fail(mac.error());
  std::string text = *serial;
  // Only a-f change; digits and colons pass through. Serial "001A2B3C" and MAC "00:1a:ff" are
  // hashed as "001A2B3C00:1A:FF", with nothing between them.
  for (char c : *mac) text += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  return sha256(text);
}

Result<Bytes> encryptAESGCM(const Bytes& plaintext, const Bytes& key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default: return fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return fail(nonce.error());

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // No call sets the nonce length, because OpenSSL's GCM default is 12 bytes; a different
  // kNonceSize would need one.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce->data()) != 1)
    return fail(cryptoError("AES-GCM"));

  // Starts as a copy of the nonce and grows to its final size: a 32-byte session key gives 12 + 32
  // + 16 = 60 bytes.
  Bytes out(*nonce);
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  int written = 0;
  // An empty plaintext skips this step and leaves `written` at 0, so the output is nonce and tag
  // alone, 28 bytes.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return fail(cryptoError("AES-GCM"));
  int tail = 0;
  // GCM adds no bytes here, but this step completes the tag, so it has to come before the tag is
  // read.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + written, &tail) != 1) return fail(cryptoError("AES-GCM"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plaintext.size()) != 1)
    return fail(cryptoError("AES-GCM"));
  return out;
}

Result<std::string> prepareSessionKey(platform::Machine& machine) {
  auto hardwareKey = getHardwareKey(machine);
  if (!hardwareKey) return fail(Error::wrap("ошибка получения hardwareKey", hardwareKey.error()));
  auto sessionKey = randomBytes(kSessionKeySize);
  if (!sessionKey) return fail(Error::wrap("ошибка генерации sessionKey", sessionKey.error()));
  auto sealed = encryptAESGCM(*sessionKey, *hardwareKey);
  // Wiped before `sealed` is checked, so the failure path clears it too.
  OPENSSL_cleanse(sessionKey->data(), sessionKey->size());  // the plain session key goes no further
  if (!sealed) return fail(Error::wrap("ошибка шифрования sessionKey", sealed.error()));
  return base64Encode(*sealed);
}

}  // namespace varnok

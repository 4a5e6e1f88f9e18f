/*
 * Checks how a machine's identity becomes a key and how a session key is sealed with it. The
 * volume serial and the MAC address of one network interface form a text, whose SHA-256 is the
 * hardware key; prepareSessionKey encrypts a random key under it with AES-GCM and returns base64.
 * Fake machines supply the serial and the interfaces, so the expected texts can be written out by
 * hand. The tests cover the derivation, the error texts, the sealed layout and the accepted key
 * sizes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "identity/identity.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {

using platform::NetworkInterface;

NetworkInterface nic(std::string name, bool up, bool loopback, Bytes address) {
  return {.name = std::move(name), .up = up, .loopback = loopback, .hardwareAddress = std::move(address)};
}

// Opens a sealed session key the way the game client does: nonce, ciphertext, tag; no additional data.
Result<Bytes> open(const Bytes& sealed, const Bytes& key) {
  // 28 is a 12-byte nonce plus a 16-byte tag. Anything shorter would make the unsigned subtraction
  // below wrap around to a huge size.
  if (sealed.size() < 28) return fail("короткий");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  Bytes plain(sealed.size() - 28);
  int n = 0, tail = 0;
  // Copied because OpenSSL takes the tag through a non-const pointer, while `sealed` is const.
  Bytes tag(sealed.end() - 16, sealed.end());
  // The steps must run in this order, and && stops at the first failure. The nonce is read from
  // the start of `sealed`, at GCM's default length of 12. The tag has to be set before the final
  // call, which is what verifies it. The key is passed without a length, so it must hold 32 bytes,
  // as a SHA-256 does.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.data() + 12, static_cast<int>(plain.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) == 1;
  // The decrypted bytes are already in `plain` by now, but they are handed out only if the tag
  // matched.
  if (!ok) return fail("не открывается");
  return plain;
}

TEST(HardwareKey, SerialTextThenUpperCaseMacOfTheFirstActiveInterface) {
  struct Case {
    const char* what;
    std::uint32_t serial;
    std::vector<NetworkInterface> interfaces;
    std::string mac;       // what getMACAddress returns
    std::string keyText;   // what the key is the SHA-256 of
  };
  // In the first case lo is loopback, eth0 is down and tun0 has no address, so wlan0 is taken and
  // eth1 is never used, though it qualifies too. The serial is padded to eight digits: 0xABC
  // becomes "00000ABC". The MAC is returned in lower case but enters the key text in upper case,
  // with its colons and with nothing between it and the serial.
  const Case cases[] = {
      {"skips loopback, down and address-less interfaces, in system order",
       0x0A1B2C3D,
       {nic("lo", true, true, {0, 0, 0, 0, 0, 0}), nic("eth0", false, false, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}),
        nic("tun0", true, false, {}), nic("wlan0", true, false, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}),
        nic("eth1", true, false, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66})},
       "0a:1b:2c:3d:4e:5f",
       "0A1B2C3D0A:1B:2C:3D:4E:5F"},
      {"serial keeps its leading zeros", 0x00000ABC, {nic("eth0", true, false, {0, 1, 2, 3, 4, 0xfe})},
       "00:01:02:03:04:fe", "00000ABC00:01:02:03:04:FE"},
      {"an 8-byte address is taken whole", 0xFFFFFFFF,
       {nic("ib0", true, false, {0x02, 0x00, 0x5e, 0x10, 0x00, 0x00, 0x00, 0x0c})}, "02:00:5e:10:00:00:00:0c",
       "FFFFFFFF02:00:5E:10:00:00:00:0C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeMachine machine;
    machine.serial = c.serial;
    machine.interfaces = c.interfaces;
    auto mac = getMACAddress(machine);
    ASSERT_TRUE(mac) << mac.error().text();
    EXPECT_EQ(*mac, c.mac);
    auto key = getHardwareKey(machine);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(toHex(*key), sha256Hex(c.keyText));
  }
}

// A fake machine whose two sources can be made to fail separately; with a flag unset, the call
// goes on to the ordinary fake.
class BrokenMachine : public testing::FakeMachine {
 public:
  Result<std::uint32_t> systemVolumeSerial() override {
    if (volumeFails) return fail("Отказано в доступе");
    return FakeMachine::systemVolumeSerial();
  }
  Result<std::vector<NetworkInterface>> networkInterfaces() override {
    if (listFails) return fail("нет доступа к списку интерфейсов");
    return FakeMachine::networkInterfaces();
  }
  bool volumeFails = false;
  bool listFails = false;
};

TEST(SessionKey, FailuresCarryTheWholeChainOfTexts) {
  struct Case {
    const char* what;
    bool volumeFails;
    bool listFails;
    bool anyInterface;
    std::string text;
  };
  // Each text reads from the outermost step to the innermost cause, joined by colons. A failed
  // serial adds two steps of its own, while the interface errors come directly under the hardware
  // key's prefix.
  const Case cases[] = {
      {"volume", true, false, true,
       "ошибка получения hardwareKey: ошибка получения серийника: GetVolumeInformation failed: Отказано в доступе"},
      {"interface list", false, true, true, "ошибка получения hardwareKey: нет доступа к списку интерфейсов"},
      {"no qualifying interface", false, false, false, "ошибка получения hardwareKey: MAC-адрес не найден"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BrokenMachine machine;
    machine.volumeFails = c.volumeFails;
    machine.listFails = c.listFails;
    // The loopback entry is there in every case, so the last one has a list that is not empty and
    // still yields no address. eth0 carries the same bytes, so only the loopback flag tells the
    // two apart.
    machine.interfaces = {nic("lo", true, true, {1, 2, 3, 4, 5, 6})};
    if (c.anyInterface) machine.interfaces.push_back(nic("eth0", true, false, {1, 2, 3, 4, 5, 6}));
    auto sealed = prepareSessionKey(machine);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().text(), c.text);
    ASSERT_NE(sealed.error().cause(), nullptr);  // the hardware key's error stays attached
  }
}

TEST(SessionKey, SealedToTheHardwareKeyAndNeverRepeated) {
  testing::FakeMachine machine;
  machine.interfaces = {nic("eth0", true, false, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56})};
  auto key = getHardwareKey(machine);
  ASSERT_TRUE(key);

  std::vector<std::string> texts;
  std::vector<Bytes> sessionKeys;
  for (int i = 0; i < 2; ++i) {
    auto sealed = prepareSessionKey(machine);
    ASSERT_TRUE(sealed) << sealed.error().text();
    // 12 bytes of nonce, 32 of key and 16 of tag make 60; base64 turns each 3 bytes into 4
    // characters, which gives 80 with no padding.
    EXPECT_EQ(sealed->size(), 80u);
    auto bytes = base64Decode(*sealed);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 60u);
    // Opening with the separately computed hardware key shows that the session key was sealed
    // under exactly that key.
    auto plain = open(*bytes, *key);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->size(), 32u);
    texts.push_back(*sealed);
    sessionKeys.push_back(*plain);
  }
  EXPECT_NE(texts[0], texts[1]);
  // A new nonce alone would make the texts differ, so the opened keys are compared as well.
  EXPECT_NE(sessionKeys[0], sessionKeys[1]);
  // 16 base64 characters carry 96 bits, which is exactly the 12-byte nonce.
  EXPECT_NE(texts[0].substr(0, 16), texts[1].substr(0, 16));  // fresh nonce each time
}

TEST(EncryptAESGCM, NonceCiphertextTagAndKeySizes) {
  Bytes plain{'h', 'i'};
  // The three AES key lengths are all accepted; a 2-byte text gives 12 + 2 + 16 = 30 bytes each
  // time. 31 bytes is refused by an error, not padded or cut.
  for (std::size_t size : {16u, 24u, 32u}) {
    auto sealed = encryptAESGCM(plain, Bytes(size, 7));
    ASSERT_TRUE(sealed) << size;
    EXPECT_EQ(sealed->size(), 12u + plain.size() + 16u);
  }
  auto bad = encryptAESGCM(plain, Bytes(31, 7));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "crypto/aes: invalid key size 31");
}

}  // namespace
}  // namespace varnok

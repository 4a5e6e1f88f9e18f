#pragma once

// The machine's identity: the hardware key (SHA-256 of the system volume serial and the first active
// network interface's MAC address) and the session key sealed to it. Nothing here keeps state or logs; the
// key is derived afresh on every call and never stored.

#include <string>

#include "base/error.h"
#include "common/crypto.h"
#include "platform/platform.h"

namespace varnok {

// The system volume's serial as 8 upper-case hex digits, leading zeros kept.
Result<std::string> getVolumeSerial(platform::Machine& machine);
// The first interface that is up, not a loopback and has a hardware address, in system order, as
// lower-case hex bytes joined by ":".
Result<std::string> getMACAddress(platform::Machine& machine);
// 32 bytes: SHA-256 of the volume serial text followed by the upper-cased MAC text.
Result<Bytes> getHardwareKey(platform::Machine& machine);
// AES-GCM (the key's length picks AES-128/192/256) with a fresh 12-byte nonce and no additional data:
// nonce + ciphertext + 16-byte tag.
Result<Bytes> encryptAESGCM(const Bytes& plaintext, const Bytes& key);
// A fresh random 32-byte session key sealed with the hardware key, as 80 characters of standard Base64.
Result<std::string> prepareSessionKey(platform::Machine& machine);

}  // namespace varnok

/*
 * Turns bytes into hex and Base64 text and back, computes SHA-256 digests and draws random bytes,
 * with OpenSSL doing all but the hex. Digests go through one incremental hasher: construction
 * starts it, updates feed it in order, and finishing ends it, after which it takes no more data.
 * The file digest opens a stream and passes it to the stream digest, which hashes it block by
 * block, so memory use doesn't grow with file size. Decoding, file reading and random generation
 * report failure through their Result.
 */
#include "common/crypto.h"

#include "base/text_path.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <memory>

namespace varnok {

std::string toHex(const std::uint8_t* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts either letter case; the high digit comes first, so "aF" gives 10 << 4 | 15 = 175.
Result<Bytes> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail("нечётная длина шестнадцатеричной строки");
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("недопустимый символ в шестнадцатеричной строке");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
  // Every started group of 3 bytes takes 4 characters: 4 bytes need 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Result<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("недопустимая длина Base64");
  Bytes out(text.size() / 4 * 3);
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return fail("недопустимый текст Base64");
  // EVP_DecodeBlock counts padding as zero bytes; take them back off.
  std::size_t padding = 0;
  // "TQ==" decodes to n = 3 with padding 2, leaving the single byte "M".
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

Sha256::Sha256() : impl_(new Impl) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() {
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}
void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }
Bytes Sha256::finish() {
  Bytes out(32);
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

Bytes sha256(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.finish();
}

std::string sha256Hex(std::string_view data) { return toHex(sha256(data)); }

Result<std::string> sha256File(const std::filesystem::path& path, const ReadProgress& onRead) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("не удалось открыть файл " + toText(path));
  auto digest = sha256Stream(in, onRead);
  // Replaces the stream's general read error with one that names the file.
  if (!digest) return fail("ошибка чтения файла " + toText(path));
  return digest;
}

Result<std::string> sha256Stream(std::istream& in, const ReadProgress& onRead) {
  Sha256 h;
  // Left uninitialised: zeroing a megabyte costs more than hashing a small file, and the check and the
  // per-file download hash thousands of those.
  constexpr std::size_t kBufferSize = 1 << 20;
  auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  while (in) {
    in.read(buffer.get(), static_cast<std::streamsize>(kBufferSize));
    // The last read usually comes up short and sets the fail bit, yet its bytes still count: 2.5
    // MiB arrives as 1, 1 and 0.5 MiB.
    auto read = static_cast<std::size_t>(in.gcount());
    h.update(buffer.get(), read);
    if (onRead && read > 0) onRead(read);
  }
  // Reaching the end sets the fail bit too, so only the bad bit tells a read error from a normal
  // finish.
  if (in.bad()) return fail("ошибка чтения");
  return h.finishHex();
}

Result<Bytes> randomBytes(std::size_t count) {
  Bytes out(count);
  if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) return fail("генератор случайных чисел недоступен");
  return out;
}

}  // namespace varnok

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace varnok {

using Bytes = std::vector<std::uint8_t>;

std::string toHex(const std::uint8_t* data, std::size_t size);  // lower case
inline std::string toHex(const Bytes& data) { return toHex(data.data(), data.size()); }
Result<Bytes> fromHex(std::string_view hex);  // either case; fails on odd length or a non-hex digit

std::string base64Encode(const std::uint8_t* data, std::size_t size);  // standard alphabet, padded
inline std::string base64Encode(const Bytes& data) { return base64Encode(data.data(), data.size()); }
Result<Bytes> base64Decode(std::string_view text);

Bytes sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

// Incremental SHA-256 for streams (downloads, large files).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  Bytes finish();
  std::string finishHex() { return toHex(finish()); }

 private:
  struct Impl;
  Impl* impl_;
};

// Called with the size of each piece a digest has read, so a long one can show how far it has come.
using ReadProgress = std::function<void(std::size_t bytes)>;

// Digest of a file's contents as 64 lower-case hex digits.
Result<std::string> sha256File(const std::filesystem::path& path, const ReadProgress& onRead = {});
// Digest of everything left in an open stream, read in one sequential pass; fails when a read fails.
Result<std::string> sha256Stream(std::istream& in, const ReadProgress& onRead = {});

// Bytes from the operating system's cryptographic random source.
Result<Bytes> randomBytes(std::size_t count);

}  // namespace varnok

#include "selfupdate/version_document.h"

#include <algorithm>
#include <cstdint>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "common/highest_accepted.h"
#include "json/json_writer.h"
#include "update/verify_manifest.h"

namespace varnok {
namespace {

// Reads the version document in one pass over the parser's events, in document order: of keys that differ
// only in case the later wins, and members of no interest are passed over without being kept (a document
// object with many members would otherwise cost time that grows with the square of their number).
class VersionReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  LauncherVersionResponse response;
  std::string error;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t value) override { return integer(value); }
  bool number_unsigned(number_unsigned_t value) override {
    return value > static_cast<number_unsigned_t>(INT64_MAX) ? other() : integer(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool string(string_t& value) override { return scalar(&value); }
  bool start_object(std::size_t) override { return depth_ == 0 ? open() : container(); }
  bool start_array(std::size_t) override {
    return depth_ == 0 ? refuse("ответ сервера обновлений должен быть объектом") : container();
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    key_ = name;
    std::string folded = asciiLower(name);
    member_ = folded == "version"        ? &response.Version
              : folded == "download_url" ? &response.DownloadURL
              : folded == "checksum"     ? &response.Checksum
              : folded == "signature"    ? &response.Signature
                                         : nullptr;
    number_ = folded == "size" ? &response.Size : folded == "serial" ? &response.Serial : nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    if (error.empty()) error = "ответ сервера обновлений не JSON";
    return false;
  }

 private:
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // What a member of interest must be, for the error when it is something else.
  bool wrongType() {
    return refuse(fmt::format("поле {}: ожидается {}", key_, member_ ? "строка" : "целое число"));
  }
  bool ofInterest() const { return depth_ == 1 && (member_ || number_); }
  // A nested object or list: an error for one of the members, passed over for any other.
  bool container() {
    if (ofInterest()) return wrongType();
    return open();
  }
  // A string or null: null leaves the member as it was (empty or 0 unless an earlier key set it).
  bool scalar(const string_t* text) {
    if (depth_ == 0) return text ? refuse("ответ сервера обновлений должен быть объектом") : true;
    if (depth_ == 1 && number_ && text) return wrongType();
    if (depth_ == 1 && member_ && text) *member_ = *text;
    return true;
  }
  bool integer(std::int64_t value) {
    if (depth_ == 1 && number_) {
      *number_ = value;
      return true;
    }
    return other();
  }
  bool other() {
    if (depth_ == 0) return refuse("ответ сервера обновлений должен быть объектом");
    if (ofInterest()) return wrongType();
    return true;
  }
  bool refuse(std::string why) {
    error = std::move(why);
    return false;
  }

  int depth_ = 0;
  std::string key_;
  std::string* member_ = nullptr;
  std::int64_t* number_ = nullptr;
};

}  // namespace

std::string launcherVersionSignedBytes(const LauncherVersionResponse& document) {
  std::string out = "{\"serial\":" + std::to_string(document.Serial) + ",\"version\":";
  appendJsonString(out, document.Version);
  out += ",\"checksum\":";
  appendJsonString(out, document.Checksum);
  out += ",\"size\":" + std::to_string(document.Size) + ",\"download_url\":";
  appendJsonString(out, document.DownloadURL);
  out += '}';
  return out;
}

Result<LauncherVersionResponse> decodeLauncherVersion(std::string_view body) {
  VersionReader reader;
  if (!nlohmann::json::sax_parse(sanitizeUtf8(body), &reader)) return fail(reader.error);
  return std::move(reader.response);
}

Status acceptLauncherVersion(platform::Registry& registry, const LauncherVersionResponse& document,
                             std::string_view publicKeyHex) {
  if (document.Signature.empty()) return fail("документ версии лаунчера не подписан");
  auto valid = verifyManifest(launcherVersionSignedBytes(document), document.Signature, publicKeyHex);
  if (!valid || !*valid) return fail("подпись документа версии лаунчера недействительна");
  auto highest = highestAccepted(registry, kLauncherSerialName);
  if (!highest) return fail(highest.error());
  if (*highest && document.Serial < **highest)
    return fail(fmt::format("устаревший документ версии лаунчера: серийный номер {} ниже уже принятого {}",
                            document.Serial, **highest));
  return recordAccepted(registry, kLauncherSerialName, document.Serial);
}

}  // namespace varnok

#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts.h"
#include "faults.h"

namespace varnok::devservice {

// What an endpoint answers, before faults are applied: a status, headers and a body that is either a
// text or a slice of a file (streamed, never held in memory).
struct Reply {
  struct FileSlice {
    std::filesystem::path path;
    std::int64_t offset = 0;
    std::int64_t length = 0;
  };
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::optional<FileSlice> file;
  bool corruptFirstByte = false;  // a fault: the first byte of a file slice goes out inverted
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply jsonReply(int status, const nlohmann::json& body);
inline Reply jsonReply(const ApiReply& reply) { return jsonReply(reply.status, reply.body); }

// The answer a status or not-JSON fault puts in place of the endpoint's own.
std::optional<Reply> faultReply(const Fault& fault);

// Hands `reply` to the HTTP library, cutting or stalling its body when `fault` says so. A cut body keeps
// the full Content-Length and the connection is dropped after the cut, as a broken transfer looks.
void deliver(httplib::Response& res, Reply reply, const std::optional<Fault>& fault, Faults& faults);

}  // namespace varnok::devservice

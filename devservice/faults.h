#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::devservice {

// A misbehaviour the service puts on for tests, set at run time through the admin endpoint.
struct Fault {
  enum class Kind {
    Status,        // answer with `status` (and a JSON "error")
    Cut,           // send `bytes` of the body, then drop the connection
    Stall,         // wait `seconds` before answering, or after `bytes` of the body when given
    NotJson,       // an HTML page in place of the JSON answer (status `status`, 200 by default)
    WrongDigest,   // manifest: a wrong digest for every file (or for `path` only) and the archive, duly signed
    NoSignature,   // manifest, launcher_version, content_hosts: no "signature" member
    BadSignature,  // manifest, launcher_version, content_hosts: a well-formed signature that does not verify
    IgnoreRange,   // archive, files: a plain 200 with the whole body whatever Range asks
    CorruptRange,  // files: a ranged answer with its first byte flipped (a whole body stays intact)
    ShiftRange,    // archive, files: a 206 that starts `bytes` before the range asked (from 0 when not given)
    OtherKey,      // launcher_version, content_hosts: signed, but with a key of its own rather than the service's
    OldSerial,     // launcher_version, content_hosts: duly signed, with a serial one lower than the published one
    Undersized,    // launcher_version: duly signed, with a size one byte smaller than the executable
  };
  std::string endpoint;
  Kind kind = Kind::Status;
  int status = 0;
  std::int64_t bytes = -1;
  int seconds = 0;
  std::string path;  // manifest: the file whose digest is wrong; files: the one file the fault hits
  int remaining = 0;  // how many more requests it applies to; 0 = all until cleared

  nlohmann::json toJson() const;
};

// The endpoints faults can be put on, by name.
const std::vector<std::string>& faultEndpoints();

// Faults queued per endpoint: each request of an endpoint takes the first fault queued for it, which is
// spent once its count runs out. Stalls sleep here, so that stopping the service cuts them short.
class Faults {
 public:
  // Adds a fault described as {"endpoint": .., "kind": .., "status"|"bytes"|"seconds"|"path"|"count": ..}.
  Status add(const nlohmann::json& request);
  // `filePath`: the file a files request asks for, which a fault with a path must name.
  std::optional<Fault> take(std::string_view endpoint, std::string_view filePath = {});
  void clear();
  nlohmann::json list() const;

  // Sleeps, returning early (false) when the service stops.
  bool sleep(std::chrono::seconds duration);
  void stopSleeping();

 private:
  mutable std::mutex mutex_;
  std::deque<Fault> queue_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace varnok::devservice

/*
 * Holds a queue of scripted failures behind one mutex. A JSON request is checked against the table
 * of kinds and appended; a request handler then takes a copy of the first fault that matches its
 * endpoint, which uses up one of that fault's count. The same mutex guards the stop flag that ends
 * stalls early.
 */
#include "faults.h"

#include <algorithm>
#include <array>

namespace varnok::devservice {

namespace {

struct KindName {
  Fault::Kind kind;
  const char* name;
  std::string_view onlyFor;  // the endpoints this kind makes sense for, blank-separated; empty: any
  // Compares whole words: for "files" in "archive files" the first pass cuts out "archive" (0 to
  // 7), the next starts at 8 and matches. After the last word `at` passes the size and the loop
  // ends.
  bool appliesTo(std::string_view endpoint) const {
    if (onlyFor.empty()) return true;
    for (std::size_t at = 0; at <= onlyFor.size();) {
      std::size_t end = std::min(onlyFor.find(' ', at), onlyFor.size());
      if (onlyFor.substr(at, end - at) == endpoint) return true;
      at = end + 1;
    }
    return false;
  }
};

// The endpoint words must be spelled as in faultEndpoints(), since add() compares the same string
// with both.
constexpr std::array kKinds{
    KindName{Fault::Kind::Status, "status", ""},
    KindName{Fault::Kind::Cut, "cut", ""},
    KindName{Fault::Kind::Stall, "stall", ""},
    KindName{Fault::Kind::NotJson, "not_json", ""},
    KindName{Fault::Kind::WrongDigest, "wrong_digest", "manifest"},
    KindName{Fault::Kind::NoSignature, "no_signature", "manifest launcher_version content_hosts"},
    KindName{Fault::Kind::BadSignature, "bad_signature", "manifest launcher_version content_hosts"},
    KindName{Fault::Kind::IgnoreRange, "ignore_range", "archive files block_sums"},
    KindName{Fault::Kind::CorruptRange, "corrupt_range", "files block_sums"},
    KindName{Fault::Kind::ShiftRange, "shift_range", "archive files"},
    KindName{Fault::Kind::OtherKey, "other_key", "launcher_version content_hosts"},
    KindName{Fault::Kind::OldSerial, "old_serial", "launcher_version content_hosts"},
    KindName{Fault::Kind::Undersized, "undersized", "launcher_version"},
};

// Dereferences the search result unchecked, so every Kind must have a row in kKinds.
const KindName& describe(Fault::Kind kind) {
  return *std::find_if(kKinds.begin(), kKinds.end(), [kind](const KindName& k) { return k.kind == kind; });
}

}  // namespace

const std::vector<std::string>& faultEndpoints() {
  static const std::vector<std::string> names{
      "manifest", "files", "chunk_index", "block_sums", "archive", "launcher_version", "launcher_download", "content_hosts", "login",
      "register", "me", "logout", "player_stats", "patch_notes", "error_report"};
  return names;
}

// "count" is what remains, not what was first asked. Fields still at their defaults are left out;
// bytes of 0 is a real value and is written, since -1 means not given.
nlohmann::json Fault::toJson() const {
  nlohmann::json out{{"endpoint", endpoint}, {"kind", describe(kind).name}, {"count", remaining}};
  if (status != 0) out["status"] = status;
  if (bytes >= 0) out["bytes"] = bytes;
  if (seconds != 0) out["seconds"] = seconds;
  if (!path.empty()) out["path"] = path;
  return out;
}

Status Faults::add(const nlohmann::json& request) {
  if (!request.is_object()) return fail("a fault is a JSON object");
  Fault fault;
  std::string endpoint, kind;
  // value() falls back to the default only for a missing key; a key of the wrong type throws, and
  // that becomes a failed Status here.
  try {
    endpoint = request.value("endpoint", "");
    kind = request.value("kind", "");
    fault.status = request.value("status", 0);
    fault.bytes = request.value("bytes", std::int64_t{-1});
    fault.seconds = request.value("seconds", 0);
    fault.path = request.value("path", "");
    fault.remaining = request.value("count", 0);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("bad fault: ") + e.what());
  }

  const auto& endpoints = faultEndpoints();
  if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end())
    return fail("unknown endpoint \"" + endpoint + "\"");
  auto known = std::find_if(kKinds.begin(), kKinds.end(), [&](const KindName& k) { return k.name == kind; });
  if (known == kKinds.end()) return fail("unknown kind \"" + kind + "\"");
  if (!known->appliesTo(endpoint))
    return fail(std::string("\"") + known->name + "\" applies only to \"" + std::string(known->onlyFor) + "\"");
  if (fault.remaining < 0) return fail("\"count\" must not be negative");
  fault.endpoint = endpoint;
  fault.kind = known->kind;
  // Each kind checks just the fields it depends on. A missing status is 0, which Status refuses
  // but NotJson turns into 200 before the range check.
  switch (fault.kind) {
    case Fault::Kind::Status:
      if (fault.status < 100 || fault.status > 599) return fail("\"status\" must be an HTTP status");
      break;
    case Fault::Kind::NotJson:
      if (fault.status == 0) fault.status = 200;
      if (fault.status < 100 || fault.status > 599) return fail("\"status\" must be an HTTP status");
      break;
    case Fault::Kind::Cut:
      if (fault.bytes < 0) return fail("\"cut\" needs \"bytes\"");
      break;
    case Fault::Kind::Stall:
      if (fault.seconds <= 0) return fail("\"stall\" needs \"seconds\"");
      break;
    default:
      break;
  }
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fault));
  return {};
}

// A fault with a count of 2 goes to two requests and is erased on the second; one with 0 stays and
// hides later faults it matches first. The path filters only "files" requests, so elsewhere the
// caller reads it from the returned copy.
std::optional<Fault> Faults::take(std::string_view endpoint, std::string_view filePath) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Fault& f) {
    return f.endpoint == endpoint && (endpoint != "files" || f.path.empty() || f.path == filePath);
  });
  if (it == queue_.end()) return std::nullopt;
  Fault fault = *it;
  if (it->remaining > 0 && --it->remaining == 0) queue_.erase(it);
  return fault;
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  queue_.clear();
}

nlohmann::json Faults::list() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const Fault& fault : queue_) out.push_back(fault.toJson());
  return out;
}

// The wait releases the mutex, so other requests can still take faults meanwhile. The predicate
// absorbs spurious wakeups and yields true only when stopping, hence the negation.
bool Faults::sleep(std::chrono::seconds duration) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, duration, [this] { return stopping_; });
}

void Faults::stopSleeping() {
  {
    // Setting the flag under the mutex keeps a sleeper from missing the wakeup between its check
    // and its wait. The flag stays set, so later sleeps return at once.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

}  // namespace varnok::devservice

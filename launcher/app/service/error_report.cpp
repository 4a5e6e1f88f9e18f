#include "service/error_report.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/version.h"
#include "common/crypto.h"
#include "identity/identity.h"
#include "json/json_writer.h"
#include "log/log.h"
#include "service/endpoints.h"
#include "service/http_client.h"

namespace varnok {
namespace {

// A report never waits longer than this for the service; it is dropped after.
constexpr std::chrono::seconds kReportDeadline{5};

// The reports being sent, for waitForErrorReports. Never destroyed: a report's thread may still finish
// while the process runs its exit handlers.
struct Sending {
  std::mutex mutex;
  std::condition_variable done;
  int count = 0;
};
Sending& sending() {
  static Sending* const state = new Sending;
  return *state;
}

void sent() {
  Sending& s = sending();
  std::lock_guard lock(s.mutex);
  --s.count;
  s.done.notify_all();
}

void member(std::string& out, std::string_view key, std::string_view value) {
  out += out.size() > 1 ? "," : "";
  appendJsonString(out, key);
  out += ':';
  appendJsonString(out, value);
}

void sendErrorReport(HttpClient& client, std::string url, std::string body) {
  HttpRequest request{
      .method = "POST",
      .url = std::move(url),
      .headers = {{"Content-Type", "application/json"}},
      .body = std::move(body),
      .deadline = kReportDeadline,
  };
  // Any answer counts as delivered; its status and body mean nothing to the launcher.
  if (auto response = client.fetch(std::move(request)); !response)
    logf("[REPORT] send failed: {}", response.error().text());
  sent();
}

}  // namespace

std::string encodeErrorReport(const ErrorReport& report) {
  std::string out = "{";
  member(out, "app_version", report.appVersion);
  member(out, "context", report.context);
  member(out, "details", report.details);
  member(out, "hwid", report.hwid);
  member(out, "level", "error");
  member(out, "message", report.message);
  member(out, "os_info", report.osInfo);
  member(out, "source", "launcher");
  out += '}';
  return out;
}

void reportError(platform::Machine& machine, const std::string& baseURL, HttpClient& client, const std::string& context,
                 const std::string& message, const Error* cause) {
  ErrorReport report{
      .appVersion = std::string(Version),
      .context = context,
      .details = cause ? cause->text() : std::string(),
      .hwid = {},
      .message = message,
      .osInfo = machine.osInfo(),
  };
  if (auto key = getHardwareKey(machine)) report.hwid = toHex(*key);
  {
    Sending& s = sending();
    std::lock_guard lock(s.mutex);
    ++s.count;
  }
  try {
    std::thread(sendErrorReport, std::ref(client), baseURL + endpoints::kErrorReport, encodeErrorReport(report))
        .detach();
  } catch (const std::system_error& e) {
    logf("[REPORT] send failed: {}", e.what());  // no thread to send it on: the report is dropped
    sent();
  }
}

void waitForErrorReports() {
  Sending& s = sending();
  std::unique_lock lock(s.mutex);
  s.done.wait(lock, [&s] { return s.count == 0; });
}

}  // namespace varnok

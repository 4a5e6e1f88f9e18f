#pragma once

#include <string>

#include "base/error.h"
#include "platform/platform.h"
#include "service/http_client.h"

namespace varnok {

// The body of an error report: compact JSON, the eight members sorted by key, texts written with the
// program's exact escape table.
struct ErrorReport {
  std::string appVersion;
  std::string context;
  std::string details;
  std::string hwid;
  std::string message;
  std::string osInfo;
};
std::string encodeErrorReport(const ErrorReport& report);

// Sends an error report describing `machine` to the service at `baseURL` through `client` on a thread of its
// own, and returns at once: the caller pays for the key derivation and the encoding, never for the network.
// `client` must outlive the sending (the deployment's never ends).
void reportError(platform::Machine& machine, const std::string& baseURL, HttpClient& client, const std::string& context,
                 const std::string& message, const Error* cause);

// Waits until the reports on their way are sent or dropped, each within its deadline. A program that ends
// right after an error calls it: its end would otherwise cut the sending threads off with the report.
void waitForErrorReports();

}  // namespace varnok

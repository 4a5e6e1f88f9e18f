#pragma once

#include <string>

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

// Waits until the reports on their way are sent or dropped, each within its deadline. A program that ends
// right after an error calls it: its end would otherwise cut the sending threads off with the report.
void waitForErrorReports();

}  // namespace varnok

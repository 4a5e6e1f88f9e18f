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

}  // namespace varnok

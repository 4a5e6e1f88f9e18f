#pragma once

#include <string>

#include "log/log.h"
#include "support/fake_platform.h"

namespace varnok::testing {

// Sends the process-wide log into a temporary folder of its own, so a test can read what it logged.
class LogCapture {
 public:
  LogCapture() { initFileLogger(dir_.path()); }
  std::string text() const { return readFile(dir_ / "launcher.log"); }
  bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  TempDir dir_;
};

}  // namespace varnok::testing

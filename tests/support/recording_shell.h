#pragma once

// A window shell stand-in that records what the back end asks of it: the progress events it emits and
// whether it asked the window to quit.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell_context.h"

namespace varnok::testing {

class RecordingShell : public ShellContext {
 public:
  void emit(const std::string& event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    if (event == "download:progress") progress_.push_back(nlohmann::json::parse(payload));
  }
  Result<std::string> pickFolder(const std::string&) override { return std::string(); }
  void setBackground(int, int, int, int) override {}
  void quit() override { quitAsked = true; }

  std::vector<nlohmann::json> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::atomic<bool> quitAsked{false};

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> progress_;
};

}  // namespace varnok::testing

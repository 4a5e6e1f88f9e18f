#pragma once

// A window shell stand-in that records what the back end asks of it: the progress, stage and game-state
// events it emits and whether it asked the window to quit.

#include <atomic>
#include <cstdint>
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
    if (event == "download:stage") stages_.push_back(nlohmann::json::parse(payload));
    if (event == "game:state") gameStates_.push_back(nlohmann::json::parse(payload));
  }
  Result<std::string> pickFolder(const std::string&) override { return std::string(); }
  void setBackground(int, int, int, int) override {}
  void quit() override { quitAsked = true; }

  std::vector<nlohmann::json> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::vector<nlohmann::json> stages() {
    std::lock_guard lock(mutex_);
    return stages_;
  }
  // The stage events of one stage, in order.
  std::vector<nlohmann::json> stages(const std::string& stage) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : stages_)
      if (e.value("stage", "") == stage) out.push_back(e);
    return out;
  }
  std::vector<nlohmann::json> gameStates() {
    std::lock_guard lock(mutex_);
    return gameStates_;
  }
  std::atomic<bool> quitAsked{false};

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> progress_;
  std::vector<nlohmann::json> stages_;
  std::vector<nlohmann::json> gameStates_;
};

// What a counted stage showed the page: its unit, its first and last count as "done/total", and whether the
// count only ever grew and stayed within the total on the way.
struct StageCounts {
  std::string unit, first, last;
  bool steady = true;
};

inline StageCounts stageCounts(const std::vector<nlohmann::json>& events) {
  StageCounts out;
  std::int64_t before = 0;
  for (const auto& e : events) {
    auto done = e.at("done").get<std::int64_t>(), total = e.at("total").get<std::int64_t>();
    std::string count = std::to_string(done) + "/" + std::to_string(total);
    if (out.first.empty()) out.first = count;
    out.last = count;
    out.unit = e.value("unit", "");
    if (done < before || done > total) out.steady = false;
    before = done;
  }
  return out;
}

}  // namespace varnok::testing

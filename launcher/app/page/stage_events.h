#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "page/event_sink.h"

namespace varnok {

// The "download:stage" event: which step of a long operation is running and how far it has come. The
// transfers have "download:progress"; everything around them (the check's hashing, the archive's digest and
// extraction, the system components, the cleanup) takes seconds to minutes on a player's disk, and a view
// that stands still that long looks like a hung launcher.
//
// Payload: {"stage", "item" (only when there is one), "done", "total", "unit"}, where the unit says what is
// counted: "files", "bytes" or "steps". A total of 0 means no count.
std::string stagePayload(const std::string& stage, const std::string& item, std::int64_t done, std::int64_t total,
                         const std::string& unit);
// Emits one stage event, if there is a shell to take it.
void emitStage(EventSink* shell, const std::string& stage, const std::string& item, std::int64_t done,
               std::int64_t total, const std::string& unit);

// A counted stage whose count grows in many small steps, possibly from several threads: report() announces
// the stage and sends the final count, the steps between emit at most once an interval.
class StageCounter {
 public:
  StageCounter(EventSink* shell, std::string stage, std::string unit, std::int64_t total);

  // Adds to the count; emits when the last event is older than the interval. Any thread.
  void advance(std::int64_t amount);
  // Emits the count as it stands, whatever the interval: when the stage begins and when it ends.
  void report();

 private:
  using Clock = std::chrono::steady_clock;
  EventSink* const shell_;
  const std::string stage_;
  const std::string unit_;
  const std::int64_t total_;
  std::atomic<std::int64_t> done_{0};
  // The steady clock's count at the last event; 0 before the first, so the first step emits.
  std::atomic<Clock::rep> lastEvent_{0};
};

}  // namespace varnok

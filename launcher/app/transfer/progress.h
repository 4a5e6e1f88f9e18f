#pragma once

// The counting a download shows while it runs: "download:progress" events, at most one an interval, and
// the instant of the last byte, which tells a transfer that has stalled.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace varnok {

class EventSink;

inline constexpr auto kProgressInterval = std::chrono::milliseconds(200);
// A transfer that has moved no byte for this long counts as stalled when choosing how many run at once; the
// client itself ends it only after its own, much longer, stall time.
inline constexpr auto kStallSignal = std::chrono::seconds(5);

// The bytes a download has moved against its total, as "download:progress" events with the speed since
// start(). Any thread.
class ProgressMeter {
 public:
  enum class Shown {
    highest,  // the page keeps the highest count it was shown: bytes taken back never make it go back
    asCounted,  // the page follows the count, back too (a file started over shows it)
  };
  ProgressMeter(EventSink* shell, std::int64_t total, Shown shown);

  // The speed counts from now.
  void start();
  // Adds to the count (a negative amount takes back); emits when the last event is older than the
  // interval, or at once when `now`.
  void add(std::int64_t bytes, bool now = false);
  // Takes bytes of a failed attempt back from the count, without an event: the retry counts its own afresh.
  void takeBack(std::int64_t bytes);
  // The total grows or shrinks by `change` (a plan that found what need not be fetched).
  void replan(std::int64_t change);
  std::int64_t total() const;

 private:
  using Clock = std::chrono::steady_clock;
  EventSink* const shell_;
  const Shown shownAs_;
  mutable std::mutex mutex_;
  std::int64_t total_;
  std::int64_t counted_ = 0;
  std::int64_t shown_ = 0;
  Clock::time_point start_;
  Clock::time_point lastEvent_;
};

// When the last byte of a running transfer came, to see one that has stalled. Any thread.
class StallWatch {
 public:
  void attemptStarts();
  void attemptStops();
  void byteCame();
  // True once for each stall: a transfer is running and has moved nothing for kStallSignal.
  bool newlyStalled(std::chrono::steady_clock::time_point now);

 private:
  std::atomic<std::chrono::steady_clock::rep> lastByte_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> stallSeen_{false};
};

}  // namespace varnok

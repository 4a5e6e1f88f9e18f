#include "transfer/progress.h"

#include <algorithm>

#include "page/records.h"
#include "page/event_sink.h"

namespace varnok {

ProgressMeter::ProgressMeter(EventSink* shell, std::int64_t total, Shown shown)
    : shell_(shell), shownAs_(shown), total_(total) {}

void ProgressMeter::start() {
  std::lock_guard lock(mutex_);
  start_ = Clock::now();
}

void ProgressMeter::add(std::int64_t bytes, bool now) {
  std::lock_guard lock(mutex_);
  counted_ += bytes;
  Clock::time_point at = Clock::now();
  if (!now && at - lastEvent_ <= kProgressInterval) return;
  lastEvent_ = at;
  shown_ = shownAs_ == Shown::highest ? std::max(shown_, counted_) : std::max<std::int64_t>(counted_, 0);
  if (shown_ <= 0 || !shell_) return;
  double seconds = std::chrono::duration<double>(at - start_).count();
  shell_->emit("download:progress",
               progressPayload(shown_, total_, seconds > 0 ? static_cast<double>(shown_) / seconds : 0.0));
}

void ProgressMeter::takeBack(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  counted_ -= bytes;
}

void ProgressMeter::replan(std::int64_t change) {
  std::lock_guard lock(mutex_);
  total_ += change;
}

std::int64_t ProgressMeter::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void StallWatch::attemptStarts() {
  lastByte_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  stallSeen_.store(false);
  busy_.store(true);
}

void StallWatch::attemptStops() { busy_.store(false); }

void StallWatch::byteCame() {
  lastByte_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  stallSeen_.store(false);
}

bool StallWatch::newlyStalled(std::chrono::steady_clock::time_point now) {
  using Duration = std::chrono::steady_clock::duration;
  if (!busy_.load() || now.time_since_epoch().count() - lastByte_.load() < Duration(kStallSignal).count())
    return false;
  return !stallSeen_.exchange(true);
}

}  // namespace varnok

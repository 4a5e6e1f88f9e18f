#include "transfer/speed_limit.h"

#include <algorithm>
#include <cmath>

namespace varnok {

void SpeedLimit::setRate(std::int64_t bytesPerSecond, Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    rate_ = std::max<std::int64_t>(bytesPerSecond, 0);
    // What was charged under the old rate is settled: the new one counts from now.
    paidUntil_ = now;
    ++generation_;
  }
  changed_.notify_all();
}

std::int64_t SpeedLimit::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

SpeedLimit::Clock::duration SpeedLimit::charge(std::int64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (rate_ <= 0 || bytes <= 0) return Clock::duration::zero();
  // An idle budget is owed nothing: it starts from now, less the burst it lets through at once.
  paidUntil_ = std::max(paidUntil_, now - std::chrono::duration_cast<Clock::duration>(kBurst));
  paidUntil_ += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate_)));
  return std::max(paidUntil_ - now, Clock::duration::zero());
}

void SpeedLimit::take(std::int64_t bytes) {
  Clock::time_point now = Clock::now();
  Clock::duration wait = charge(bytes, now);
  if (wait <= Clock::duration::zero()) return;
  std::unique_lock lock(mutex_);
  const std::uint64_t generation = generation_;
  ++waiting_;
  changed_.wait_until(lock, now + wait, [&] { return generation_ != generation; });
  --waiting_;
}

int SpeedLimit::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

SpeedLimit& downloadSpeedLimit() {
  // Never destroyed: downloads still running on their threads while the process exits go on using it.
  static SpeedLimit& limit = *new SpeedLimit;
  return limit;
}

void limitDownloadSpeed(double megabytesPerSecond) {
  downloadSpeedLimit().setRate(std::llround(megabytesPerSecond * kBytesPerMB));
}

}  // namespace varnok

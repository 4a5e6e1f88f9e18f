#pragma once

// The player's cap on the download speed: one budget of bytes per second that every transfer of the
// launcher draws from together, however many run at once, so that the whole line is capped rather than each
// connection. The budget may change while transfers run; the change holds from the next piece of body on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace varnok {

// The page's unit of speed: 1 МБ/с is 1024² bytes a second.
inline constexpr double kBytesPerMB = 1024.0 * 1024.0;

class SpeedLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // How much an idle budget lets through at once before the rate holds: a tenth of a second's worth.
  static constexpr auto kBurst = std::chrono::milliseconds(100);

  // Bytes a second; 0 (or less): no limit. Transfers waiting for the budget go on at once, under the new
  // rate (counted from `now`) from their next piece.
  void setRate(std::int64_t bytesPerSecond, Clock::time_point now = Clock::now());
  std::int64_t rate() const;

  // Charges `bytes` to the budget and waits until they fit in it; returns at once without a limit.
  void take(std::int64_t bytes);

  // The budget's arithmetic without the waiting: charges `bytes` at `now` and answers how long their taker
  // waits before passing them on. Charges follow one another, so those of several transfers queue in the
  // order they came.
  Clock::duration charge(std::int64_t bytes, Clock::time_point now);

  // How many transfers wait for the budget at this moment.
  int waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t rate_ = 0;
  // Bumped by every change of the rate: a wait that sees it has changed ends.
  std::uint64_t generation_ = 0;
  // The instant by which the budget has paid for everything charged so far.
  Clock::time_point paidUntil_{};
  int waiting_ = 0;
};

// The one budget all downloads of this process draw from.
SpeedLimit& downloadSpeedLimit();
// Caps that budget at `megabytesPerSecond` МБ/с; 0: no cap.
void limitDownloadSpeed(double megabytesPerSecond);

}  // namespace varnok

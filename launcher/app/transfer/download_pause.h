#pragma once

// The player's pause of the downloads under way, and the stop that ends them for good (varnok-ops on
// SIGINT or SIGTERM). Both end the transfers running at their next byte, as a broken-off body ends them,
// so every partial stays on disk as after a restart; a paused download then waits, holding the game folder,
// until it is resumed and goes on from the bytes that are there. Process-wide: every transfer of the
// launcher pauses together.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/error.h"

namespace varnok {

class DownloadPause {
 public:
  // The one every transfer of the process looks at.
  static DownloadPause& process();

  // A download under way (a download operation, from its start to its end): only then can it be paused.
  // When the last one ends, a pause left over ends with it.
  class Active {
   public:
    explicit Active(DownloadPause& pause);
    ~Active();
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;

   private:
    DownloadPause& pause_;
  };

  // Fails when nothing downloads or the downloads are already paused.
  Status pause();
  // Fails when the downloads are not paused.
  Status resume();
  // Ends the downloads for good: they stop as on a pause and fail instead of waiting. Only sets a flag, so
  // a signal handler may call it.
  void stop() noexcept;

  // Whether a transfer must end now (paused or stopped).
  bool holding() const noexcept { return state_.load() != State::running; }
  bool paused() const noexcept { return state_.load() == State::paused; }
  bool stopped() const noexcept { return state_.load() == State::stopped; }
  // Whether a download is under way (a signal handler may ask).
  bool downloading() const noexcept { return active_.load() > 0; }

  // Why a transfer ended: "загрузка приостановлена", or the stop's error.
  Error haltError() const;

  // Waits while paused. Success once resumed (or never paused); the stop's error once stopped.
  Status waitWhilePaused();

 private:
  enum class State { running, paused, stopped };
  static_assert(std::atomic<State>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

  std::atomic<State> state_{State::running};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<int> active_{0};  // changed under the mutex
};

// The error of a download the stop ended: "загрузка прервана".
Error stoppedError();

class EventSink;

// The player's pause and its end, for the downloads of the process: "download:paused" ({"paused": true|false})
// tells `events` of the change.
Status pauseDownloads(EventSink* events);
Status resumeDownloads(EventSink* events);

}  // namespace varnok

#include "transfer/download_pause.h"

#include <chrono>

#include "page/event_sink.h"
#include "log/log.h"

namespace varnok {

DownloadPause& DownloadPause::process() {
  // Never destroyed: a download thread may still look at it while the process exits.
  static DownloadPause& pause = *new DownloadPause;
  return pause;
}

DownloadPause::Active::Active(DownloadPause& pause) : pause_(pause) {
  std::lock_guard lock(pause_.mutex_);
  ++pause_.active_;
}

DownloadPause::Active::~Active() {
  std::lock_guard lock(pause_.mutex_);
  if (--pause_.active_ > 0) return;
  State paused = State::paused;
  pause_.state_.compare_exchange_strong(paused, State::running);
  pause_.changed_.notify_all();
}

Status DownloadPause::pause() {
  std::lock_guard lock(mutex_);
  if (active_ == 0) return fail("сейчас ничего не скачивается");
  State running = State::running;
  if (!state_.compare_exchange_strong(running, State::paused))
    return fail(running == State::paused ? "загрузка уже на паузе" : "загрузка прервана");
  return {};
}

Status DownloadPause::resume() {
  std::lock_guard lock(mutex_);
  State paused = State::paused;
  if (!state_.compare_exchange_strong(paused, State::running)) return fail("загрузка не на паузе");
  changed_.notify_all();
  return {};
}

void DownloadPause::stop() noexcept { state_.store(State::stopped); }

Status DownloadPause::waitWhilePaused() {
  std::unique_lock lock(mutex_);
  // A stop set from a signal handler can't wake anyone, so a paused wait looks again now and then.
  while (state_.load() == State::paused) changed_.wait_for(lock, std::chrono::milliseconds(200));
  if (state_.load() == State::stopped) return fail(stoppedError());
  return {};
}

Error DownloadPause::haltError() const { return stopped() ? stoppedError() : Error("загрузка приостановлена"); }

Error stoppedError() { return Error("загрузка прервана"); }

Status pauseDownloads(EventSink* events) {
  if (auto paused = DownloadPause::process().pause(); !paused) return paused;
  logf("⏸️ Загрузка на паузе");
  if (events) events->emit("download:paused", R"({"paused":true})");
  return {};
}

Status resumeDownloads(EventSink* events) {
  if (auto resumed = DownloadPause::process().resume(); !resumed) return resumed;
  logf("▶️ Загрузка продолжается");
  if (events) events->emit("download:paused", R"({"paused":false})");
  return {};
}

}  // namespace varnok

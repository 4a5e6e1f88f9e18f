/*
 * Keeps two writing operations, or a writer and a running client, from sharing the game folder.
 * take() fills the writer slot and the Hold's destructor empties it; follow() records a client,
 * tells the listener and leaves a detached thread to wait for the end and finish in ended(). The
 * two mutexes are never held together, so a listener may call runningSeconds() from inside its
 * callbacks.
 */
#include "launch/game_folder.h"

#include <algorithm>
#include <thread>

#include <fmt/core.h>

#include "log/log.h"

namespace varnok {
namespace {

// Whole seconds, rounded: a client that ran 1.98 s ran 2 s.
std::int64_t secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

GameFolder::Hold::~Hold() {
  if (!folder_) return;  // moved from
  std::lock_guard lock(folder_->mutex_);
  folder_->writer_.reset();
}

Result<GameFolder::Hold> GameFolder::take(const FolderUse& use) {
  std::lock_guard lock(mutex_);
  if (!running_.empty()) return fail(fmt::format("Игра запущена: закройте её, чтобы {}", use.purpose));
  if (writer_) return fail(fmt::format("Папка игры занята: идёт {}. Дождитесь окончания", writer_->running));
  writer_ = use;
  // The Hold owns a share of the folder, so the slot it empties on destruction still exists then.
  return Hold(shared_from_this());
}

void GameFolder::follow(std::unique_ptr<platform::RunningProcess> game) {
  // Read before `game` is moved into the thread; this value is also the client's entry in
  // running_.
  const auto startedAt = game->startedAt();
  {
    std::lock_guard lock(mutex_);
    // Recorded before the thread exists, so ended() is sure to find the entry it erases.
    running_.push_back(startedAt);
    ++following_;
  }
  {
    std::lock_guard lock(listenerMutex_);
    // Called under listenerMutex_, so the listener must not call follow() or detach() from here.
    if (listener_) listener_->gameRunning(secondsSince(startedAt));
  }
  try {
    std::thread([self = shared_from_this(), game = std::shared_ptr<platform::RunningProcess>(std::move(game)),
                 startedAt] { self->ended(startedAt, game->wait()); })
        .detach();
  } catch (const std::exception& e) {
    // Unfollowed, the client must not keep the folder for good.
    logf("⚠️ Не удалось следить за игрой: {}", e.what());
    std::lock_guard lock(mutex_);
    running_.erase(std::find(running_.begin(), running_.end(), startedAt));
    --following_;
    noneRunning_.notify_all();
  }
}

void GameFolder::ended(std::chrono::steady_clock::time_point startedAt, const platform::ProcessExit& exit) {
  {
    std::lock_guard lock(mutex_);
    // Erases one entry only, so a second client with an equal start time keeps its own. From here
    // runningSeconds() no longer counts this client, while waitUntilEnded() still waits for it.
    running_.erase(std::find(running_.begin(), running_.end(), startedAt));
  }
  {
    std::lock_guard lock(listenerMutex_);
    if (listener_) listener_->gameEnded(exit, secondsSince(startedAt));
  }
  // Counted last, so whoever waits for the end also sees what the listener made of it.
  std::lock_guard lock(mutex_);
  --following_;
  noneRunning_.notify_all();
}

std::optional<std::int64_t> GameFolder::runningSeconds() const {
  std::lock_guard lock(mutex_);
  if (running_.empty()) return std::nullopt;
  // The earliest start belongs to the client that has run longest.
  return secondsSince(*std::min_element(running_.begin(), running_.end()));
}

void GameFolder::waitUntilEnded() {
  std::unique_lock lock(mutex_);
  noneRunning_.wait(lock, [&] { return following_ == 0; });
}

void GameFolder::detach() {
  std::lock_guard lock(listenerMutex_);
  listener_ = nullptr;
}

}  // namespace varnok

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// What a writing operation says of itself when it keeps another one from the game folder.
struct FolderUse {
  std::string_view running;  // what runs, for a second writer: "проверка файлов"
  std::string_view purpose;  // what waits while the game runs: "Игра запущена: закройте её, чтобы " + purpose
};

// Who uses the game folder: at most one operation that writes into it, and the game clients running from
// it. A check, a download or a reinstall writing beside another one, or into the files of a running client,
// would leave a folder that matches neither, so a second user is turned away at once with a text that says
// why. The clients are followed on threads of their own until they end; the listener hears of each start
// and end.
//
// Shared: the following threads keep it alive after its owner has gone (a client runs on when the
// launcher closes), so it is made with make_shared and its owner calls detach() before it goes.
class GameFolder : public std::enable_shared_from_this<GameFolder> {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // On the thread that hands the client over.
    virtual void gameRunning(std::int64_t seconds) = 0;
    // On the client's following thread, once the folder counts as free of it.
    virtual void gameEnded(const platform::ProcessExit& exit, std::int64_t seconds) = 0;
  };

  explicit GameFolder(Listener* listener) : listener_(listener) {}

  // The folder, held for one writing operation while it lives.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<GameFolder> folder) : folder_(std::move(folder)) {}
    Hold(Hold&&) = default;
    Hold& operator=(Hold&&) = default;
    ~Hold();

   private:
    std::shared_ptr<GameFolder> folder_;
  };
  // Takes the folder for `use`; fails at once while a client runs or another writer holds it.
  Result<Hold> take(const FolderUse& use);

  // Follows a started (or found) client until it ends.
  void follow(std::unique_ptr<platform::RunningProcess> game);
  // How long the longest-running client has run; none when none runs.
  std::optional<std::int64_t> runningSeconds() const;
  // Blocks until no client runs and the listener has heard of every end.
  void waitUntilEnded();
  // No listener call starts after this returns (one under way is waited for).
  void detach();

 private:
  void ended(std::chrono::steady_clock::time_point startedAt, const platform::ProcessExit& exit);

  mutable std::mutex mutex_;
  std::condition_variable noneRunning_;
  std::vector<std::chrono::steady_clock::time_point> running_;  // one start per running client
  int following_ = 0;  // clients whose end is not yet told
  std::optional<FolderUse> writer_;

  std::mutex listenerMutex_;
  Listener* listener_;
};

}  // namespace varnok

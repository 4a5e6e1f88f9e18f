#pragma once

// What the window shows of a download outside itself: its taskbar button carries the progress (normal while
// the transfer runs, paused while paused, an error when the download failed, nothing once it is done), and a
// download that took longer than a minute and ends while the window is not in front flashes the button and,
// when it succeeded, says so in a desktop notification. Fed by the page's download calls and the back end's
// events; the toolkit does the showing. Window thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::shell {

enum class TaskbarState { none, normal, paused, error };

// The toolkit's part.
class WindowAttention {
 public:
  virtual ~WindowAttention() = default;
  // `done` of `total` (0 when the total is not known yet).
  virtual void showTaskbarProgress(TaskbarState state, std::int64_t done, std::int64_t total) = 0;
  // Draws the player's eye to the window's button until the window comes to the front.
  virtual void flash() = 0;
  virtual void notify(const std::string& text) = 0;
  virtual bool inFront() = 0;
};

// The notification's text.
inline constexpr std::string_view kReadyNotice = "Игра готова к запуску";
// A download shorter than this ends without drawing the eye: the player has hardly looked away.
inline constexpr auto kNoticeAfter = std::chrono::minutes(1);

class DownloadAttention {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DownloadAttention(WindowAttention& window) : window_(window) {}

  // A page call started or ended; only the download operations matter.
  void callStarted(std::string_view op, Clock::time_point now);
  void callEnded(std::string_view op, bool succeeded, Clock::time_point now);
  // A back-end event: "download:progress" and "download:paused" matter.
  void event(std::string_view name, std::string_view payloadJson);

 private:
  void show();

  WindowAttention& window_;
  std::optional<Clock::time_point> started_;  // while a download runs
  int running_ = 0;                           // download calls under way
  TaskbarState state_ = TaskbarState::none;
  std::int64_t done_ = 0, total_ = 0;
};

// Whether the page call `op` is a download.
bool isDownloadOperation(std::string_view op);

}  // namespace varnok::shell

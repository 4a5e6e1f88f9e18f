#pragma once

// The window's taskbar button and the notification area, for what the window shows of a download outside
// itself: the button's progress through ITaskbarList3, its flash, and a balloon notice.

#include <shobjidl.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "download_attention.h"

namespace varnok::shell {

// The progress on one window's taskbar button. The shell's taskbar list exists only once the button does
// (the "TaskbarButtonCreated" message); until then, and where there is none, nothing is shown.
class TaskbarButton {
 public:
  TaskbarButton() = default;
  ~TaskbarButton();
  TaskbarButton(const TaskbarButton&) = delete;
  TaskbarButton& operator=(const TaskbarButton&) = delete;

  // The button of `window` has been made: from now on `list` (the shell's, or a stand-in) carries the progress;
  // the last state asked for is shown at once. Takes a reference.
  void attach(HWND window, ITaskbarList3* list);
  // Normal, paused and error carry `done` of `total` (a running download with no total yet: a moving bar);
  // none takes the progress off the button.
  void show(TaskbarState state, std::int64_t done, std::int64_t total);

 private:
  void apply();

  HWND window_ = nullptr;
  ITaskbarList3* list_ = nullptr;
  TaskbarState state_ = TaskbarState::none;
  std::int64_t done_ = 0, total_ = 0;
};

// The shell's taskbar list, ready for use; null where it can't be made.
ITaskbarList3* createTaskbarList();

// The window's button flashes until the window comes to the front.
void flashTaskbarButton(HWND window);

// A notice from the notification area, under the window's name; the icon there goes with the window.
class TrayNotice {
 public:
  ~TrayNotice();
  void show(HWND window, const std::string& title, const std::string& text);
  // Before the window goes.
  void remove();

 private:
  HWND window_ = nullptr;
};

}  // namespace varnok::shell

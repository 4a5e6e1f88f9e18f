#pragma once

#include <string>

#include "page/event_sink.h"
#include "base/error.h"

namespace varnok {

// What the back end may ask of the window shell: the page's events (EventSink) and the window's own few
// things. The window implements it on GTK; varnok-ops has a headless one. Every member may be called from any
// thread.
class ShellContext : public EventSink {
 public:
  // Shows the native folder picker and waits for it; an empty text means the user cancelled.
  virtual Result<std::string> pickFolder(const std::string& title) = 0;
  virtual void setBackground(int red, int green, int blue, int alpha) = 0;
  virtual void quit() = 0;
};

}  // namespace varnok

#pragma once

#include <string>

#include "base/error.h"

namespace varnok {

// What the back end may ask of the window shell. The window implements it on GTK; varnok-ops has a
// headless one. Every member may be called from any thread.
class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Hands a named event with a JSON payload to the page's listeners; never waits for the page.
  virtual void emit(const std::string& event, const std::string& payloadJson) = 0;
  // Shows the native folder picker and waits for it; an empty text means the user cancelled.
  virtual Result<std::string> pickFolder(const std::string& title) = 0;
  virtual void setBackground(int red, int green, int blue, int alpha) = 0;
  virtual void quit() = 0;
};

}  // namespace varnok

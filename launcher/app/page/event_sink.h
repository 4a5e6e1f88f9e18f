#pragma once

#include <string>

namespace varnok {

// Where the back end's events go: the page's listeners. The subsystems get one to tell the page how a long
// operation goes; a null sink means nobody listens.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Hands a named event with a JSON payload to the page's listeners; never waits for the page. Any thread.
  virtual void emit(const std::string& event, const std::string& payloadJson) = 0;
};

}  // namespace varnok

#pragma once

// Loopback ports for servers a test starts.

namespace varnok::testing {

// A port nobody listens on now, for a server to bind right after (0 when none was found).
int unusedLoopbackPort();

// Whether something takes connections on 127.0.0.1:`port`.
bool loopbackPortAnswers(int port);

// A loopback port held bound but never listening, so that connecting to it is refused and nothing else takes
// it, for as long as the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }  // 0 when no port could be held

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that takes connections into its queue and never accepts them: whoever connects waits for
// ever, for as long as the object lives.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }  // 0 when no port could be held

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace varnok::testing

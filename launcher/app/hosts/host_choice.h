#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/content_host.h"

namespace varnok {

// Which content host one call (an update, an archive install) asks next. Hosts are taken in order of
// priority, the lower first; among hosts of equal priority one not yet measured comes first, so that each
// gets measured, then the faster now before the slower, then the list's order. A host that fails a request,
// answers a wrong digest, stalls or stays below the floor speed is dropped for the rest of the call. The
// service's own address always comes after every host and is never dropped. Safe for concurrent use: a call
// fetches several files at once.
class HostChoice {
 public:
  struct Options {
    // Below this many bytes a second over a whole window a host is too slow to keep: some networks let the
    // first few KB of a connection through and then nothing.
    std::int64_t floorBytesPerSecond = 64 * 1024;
    std::chrono::milliseconds floorWindow{3000};
  };

  explicit HostChoice(std::vector<ContentHost> hosts) : HostChoice(std::move(hosts), Options{}) {}
  HostChoice(std::vector<ContentHost> hosts, Options options);

  // How long a host may stay below the floor, or an exchange with it get no byte, before it is dropped.
  std::chrono::milliseconds floorWindow() const { return options_.floorWindow; }

  // The hosts still in the call, best first.
  std::vector<ContentHost> order() const;
  // The addresses of `path` ("files/<sha256>") on every host still in the call, best first, then
  // `serviceURL`, the service's own address of the same bytes.
  std::vector<std::string> urls(std::string_view path, const std::string& serviceURL) const;

  using Clock = std::chrono::steady_clock;

  // `bytes` came from the host at `url` in `elapsed`: its speed now. A window of at least the floor window
  // below the floor speed drops the host; the reason is returned then, as drop returns it.
  std::optional<std::string> measured(const std::string& url, std::int64_t bytes, std::chrono::nanoseconds elapsed);

  // The requests of the call to one host, summed: an exchange with the host at `url` starts or ends, and
  // `bytes` of one came (0: none, asked only to judge the time). While the host has exchanges running, what
  // all of them bring is summed over windows of the floor window, each whole one measured as above, so that
  // the floor holds for the host and not for each of the requests that share its line. The host's window
  // starts with its first exchange; the time while none runs (the launcher busy with what came) is not the
  // host's and does not count, so that a host met by one request after another is judged as one met by a long
  // one. Returns what `measured` returns.
  void exchangeStarts(const std::string& url, Clock::time_point now);
  void exchangeEnds(const std::string& url, Clock::time_point now);
  std::optional<std::string> received(const std::string& url, std::int64_t bytes, Clock::time_point now);
  // Whether no exchange with the host at `url` has brought a byte since `since` (its first exchange starting
  // counts as one): a request of its own that gets nothing while the others bring bytes is one stuck request,
  // not the host falling silent.
  bool silentSince(const std::string& url, Clock::time_point since) const;
  // An exchange with the host at `url` brought bytes at `now`.
  void heard(const std::string& url, Clock::time_point now);
  // Drops the host at `url` (a host's base address, or an address made from it) for the rest of the call,
  // `bytes` into the request that failed. Returns what to report ("<host>: <why> после <bytes> байт") the
  // first time, nothing when it was dropped already or is no host of the call.
  std::optional<std::string> drop(const std::string& url, const std::string& why, std::int64_t bytes);
  bool dropped(const std::string& url) const;

 private:
  struct Standing {
    ContentHost host;
    std::size_t listed;                        // place in the list, for equal ones
    std::optional<double> bytesPerSecond;      // the latest measure, smoothed
    bool dropped = false;
    int exchanges = 0;                         // running now
    Clock::time_point windowStart{};
    std::int64_t windowBytes = 0;
    Clock::time_point lastByte{};              // of any exchange, or when the first one started
    std::optional<Clock::time_point> idleSince{};  // when its last exchange ended; none before its first
  };
  Standing* find(const std::string& url);
  const Standing* find(const std::string& url) const;
  std::vector<ContentHost> orderLocked() const;

  Options options_;
  mutable std::mutex mutex_;
  std::vector<Standing> hosts_;
};

}  // namespace varnok

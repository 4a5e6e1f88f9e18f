/*
 * Ranks the content hosts of one call and takes out those that do badly. Transfers report through
 * exchangeStarts, received and exchangeEnds; received sums a host's bytes and hands each full
 * window to measured, which updates the speed orderLocked sorts by and calls drop when the window
 * was too slow. Reports name a host by an address, which find maps to its Standing. One
 * non-recursive mutex guards the standings, so received and measured release it before calling on.
 */
#include "hosts/host_choice.h"

#include <algorithm>

#include <fmt/core.h>

namespace varnok {

HostChoice::HostChoice(std::vector<ContentHost> hosts, Options options) : options_(options) {
  // hosts_ is filled only here, so the pointers find hands out stay valid while the object lives;
  // what they point at still needs the lock.
  for (std::size_t i = 0; i < hosts.size(); ++i) hosts_.push_back({std::move(hosts[i]), i, std::nullopt, false});
}

const HostChoice::Standing* HostChoice::find(const std::string& url) const {
  // The longest base address the url starts with: a host at https://a.example/v is not the one at
  // https://a.example/v2, nor is https://a.example the one at https://a.example.org.
  const Standing* best = nullptr;
  std::size_t bestLength = 0;
  for (const Standing& standing : hosts_) {
    std::string_view base = standing.host.url;
    while (base.ends_with('/')) base.remove_suffix(1);
    if (!url.starts_with(base)) continue;
    if (url.size() != base.size() && url[base.size()] != '/') continue;
    if (!best || base.size() > bestLength) best = &standing, bestLength = base.size();
  }
  return best;
}

HostChoice::Standing* HostChoice::find(const std::string& url) {
  return const_cast<Standing*>(static_cast<const HostChoice*>(this)->find(url));
}

// The caller holds mutex_. The sort works on pointers into hosts_, and the hosts are copied out so
// that the result outlives the lock.
std::vector<ContentHost> HostChoice::orderLocked() const {
  std::vector<const Standing*> left;
  for (const Standing& standing : hosts_)
    if (!standing.dropped) left.push_back(&standing);
  std::sort(left.begin(), left.end(), [](const Standing* a, const Standing* b) {
    if (a->host.priority != b->host.priority) return a->host.priority < b->host.priority;
    if (a->bytesPerSecond.has_value() != b->bytesPerSecond.has_value()) return !a->bytesPerSecond.has_value();
    if (a->bytesPerSecond && *a->bytesPerSecond != *b->bytesPerSecond) return *a->bytesPerSecond > *b->bytesPerSecond;
    // No two hosts share a listed value, so the order is total and std::sort, which is not stable,
    // still gives one result.
    return a->listed < b->listed;
  });
  std::vector<ContentHost> order;
  for (const Standing* standing : left) order.push_back(standing->host);
  return order;
}

std::vector<ContentHost> HostChoice::order() const {
  std::lock_guard lock(mutex_);
  return orderLocked();
}

std::vector<std::string> HostChoice::urls(std::string_view path, const std::string& serviceURL) const {
  std::vector<std::string> urls;
  for (const ContentHost& host : order()) urls.push_back(contentURL(host, path));
  urls.push_back(serviceURL);
  return urls;
}

std::optional<std::string> HostChoice::measured(const std::string& url, std::int64_t bytes,
                                                std::chrono::nanoseconds elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 0) return std::nullopt;
  double speed = static_cast<double>(bytes) / seconds;
  {
    std::lock_guard lock(mutex_);
    Standing* standing = find(url);
    if (!standing || standing->dropped) return std::nullopt;
    // Half the latest window, half what came before: a host that slows down falls behind within a few windows.
    standing->bytesPerSecond = standing->bytesPerSecond ? (*standing->bytesPerSecond + speed) / 2 : speed;
    // Judged on this window alone, not on the smoothed speed: by default 150000 bytes in 3 s is
    // 50000 a second, under 65536, so a host that was fast before goes too.
    if (elapsed < options_.floorWindow || speed >= static_cast<double>(options_.floorBytesPerSecond))
      return std::nullopt;
  }
  // Another thread may have dropped the host since the lock was released; drop checks again and
  // then returns nothing, so the reason is reported once.
  return drop(url,
              fmt::format("медленнее {} КБ/с: {} байт за {:.1f} с", options_.floorBytesPerSecond / 1024, bytes, seconds),
              bytes);
}

void HostChoice::exchangeStarts(const std::string& url, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Standing* standing = find(url);
  if (!standing) return;
  if (standing->exchanges++ > 0) return;
  standing->lastByte = now;
  // The window moves forward by the idle time: begun at 10 s, idle from 11 s to 15 s, it now
  // starts at 14 s, and the 1 s already used still counts, with its bytes.
  if (standing->idleSince) {
    standing->windowStart += now - *standing->idleSince;
  } else {
    standing->windowStart = now;
    standing->windowBytes = 0;
  }
}

void HostChoice::exchangeEnds(const std::string& url, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Standing* standing = find(url);
  if (!standing || standing->exchanges == 0) return;
  if (--standing->exchanges == 0) standing->idleSince = now;
}

std::optional<std::string> HostChoice::received(const std::string& url, std::int64_t bytes, Clock::time_point now) {
  std::int64_t windowBytes = 0;
  Clock::duration elapsed{};
  {
    std::lock_guard lock(mutex_);
    Standing* standing = find(url);
    if (!standing || standing->dropped) return std::nullopt;
    standing->windowBytes += bytes;
    elapsed = now - standing->windowStart;
    if (elapsed < options_.floorWindow) return std::nullopt;
    windowBytes = standing->windowBytes;
    // The next window opens under the same lock, so bytes other threads report meanwhile count
    // toward it and none are measured twice.
    standing->windowStart = now;
    standing->windowBytes = 0;
  }
  return measured(url, windowBytes, elapsed);
}

void HostChoice::heard(const std::string& url, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (Standing* standing = find(url)) standing->lastByte = now;
}

bool HostChoice::silentSince(const std::string& url, Clock::time_point since) const {
  std::lock_guard lock(mutex_);
  const Standing* standing = find(url);
  return standing && standing->lastByte <= since;
}

std::optional<std::string> HostChoice::drop(const std::string& url, const std::string& why, std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  Standing* standing = find(url);
  if (!standing || standing->dropped) return std::nullopt;
  standing->dropped = true;
  return fmt::format("{}: {} после {} байт", standing->host.url, why, bytes);
}

bool HostChoice::dropped(const std::string& url) const {
  std::lock_guard lock(mutex_);
  const Standing* standing = find(url);
  return standing && standing->dropped;
}

}  // namespace varnok

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hosts/content_host.h"
#include "platform/platform.h"

namespace varnok {

class HttpClient;
struct UpdateService;

// What decides which content hosts the launcher may use: the key that signs the host list, the list the
// deployment carries for a first start, and whether hosts over plain http are allowed (caches on a local
// network; content is checked by digest either way).
struct HostListTrust {
  std::string publicKeyHex;
  std::vector<ContentHost> builtIn;
  bool allowHttp = false;
};

// The deployment's.
HostListTrust deployedHostListTrust();

// The content hosts of one process: the last accepted host list, kept in the launcher's data folder across
// starts, refreshed from the service. A list that is unsigned, badly signed, older than one accepted before
// or unreadable is not used: it is logged every time and reported once for each reason. Safe for concurrent
// use.
class ContentHosts {
 public:
  ContentHosts(const platform::Folders& folders, platform::Registry& registry, HostListTrust trust);

  // Asks the service for its list and takes it (see take). Fails when the service gives none or the list is
  // refused; the hosts in use stay as they were.
  Status refresh(const UpdateService& service);
  // Takes a served list: checked, its serial recorded, kept as the last accepted. `report` hears of a refusal
  // the first time it is given for its reason.
  Status take(std::string_view body, const std::function<void(const Error& refusal)>& report);

  // The hosts content may come from, in order of priority (the lower first; equal ones as listed): the last
  // accepted list's, or the built-in list's when none is kept, the kept one no longer holds, or it names no
  // host. Hosts over plain http are left out unless the deployment allows them.
  std::vector<ContentHost> current() const;

 private:
  std::filesystem::path keptPath() const;

  const platform::Folders& folders_;
  platform::Registry& registry_;
  HostListTrust trust_;
  mutable std::mutex mutex_;
  std::set<std::string> reported_;
};

// A client for content hosts: normal TLS verification against the system's roots (and, in development
// builds, the local service's), none of the service's pins, since what they serve is checked by digest.
// HTTP/2 where the host offers it, many requests on one connection.
std::unique_ptr<HttpClient> createContentHostClient();
// The process-wide one, built on first use and never destroyed (as the service's client).
HttpClient& contentHostClient();
// The same trust over HTTP/1.1, a connection for each request running at once: for the segments of a large
// transfer, which fill a long line better side by side on connections of their own than as streams of one.
HttpClient& bulkContentHostClient();

}  // namespace varnok

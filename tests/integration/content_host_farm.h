#pragma once

// Content hosts for one test, each on a free loopback port, all serving one published content tree (the
// DIR/content the publisher writes), each of a kind that plays how a real host behaves or fails:
//
//   Origin      nginx serving the tree over HTTPS (HTTP/2 offered), the development chain
//   Edge        a varnish cache over plain http in front of the origin, pulling each entry once and keeping it;
//               one range per request comes from what it keeps, several in one request get the whole entry
//   Refused     a port where every connection is refused
//   WrongBytes  nginx over HTTPS serving a copy of the tree with every byte altered, sizes and names kept
//   Stalled     accepts connections over which no byte ever comes
//   Cut         passes the first cutAfterBytes of each connection (TLS included), then stays silent and open
//   Slow        the origin behind a line capped at slowBytesPerSecond
//
//   ContentHostFarm farm(service.dataDir() / "content", {HostKind::Cut, HostKind::Edge, HostKind::Origin});
//   ASSERT_TRUE(farm.ok()) << farm.error();
//   service.publishHosts(farm.hostsJson());     // or: ContentHosts of farm.hosts() for the call
//   ...
//   EXPECT_GE(farm.bytesServed(1), fileBytes);    // the edge (host 1) served the file the Cut host did not...
//   EXPECT_LE(farm.originBytesTo(1), treeBytes);  // ...pulling each byte from the origin at most once
//
// Host i is the i-th kind asked, with priority i + 1 (the lower, the sooner asked); a kind may be asked more
// than once. Every process ends with the farm, and with the test however it ends.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hosts/content_host.h"
#include "support/fake_platform.h"
#include "support/local_ports.h"

namespace varnok::testing {

enum class HostKind { Origin, Edge, Refused, WrongBytes, Stalled, Cut, Slow };

struct ContentHostFarmOptions {
  std::int64_t cutAfterBytes = 16 * 1024;
  std::int64_t slowBytesPerSecond = 8 * 1024;
  // The chain (chain.pem, leaf.key) the HTTPS hosts present; empty: the development chain of the build.
  std::filesystem::path tlsDir{};
};

class ContentHostFarm {
 public:
  ContentHostFarm(std::filesystem::path tree, std::vector<HostKind> kinds, ContentHostFarmOptions options = {});
  ~ContentHostFarm();
  ContentHostFarm(const ContentHostFarm&) = delete;
  ContentHostFarm& operator=(const ContentHostFarm&) = delete;

  // Whether every host runs; when not, error() tells why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::vector<ContentHost>& hosts() const { return hosts_; }
  const ContentHost& host(std::size_t i) const { return hosts_.at(i); }
  // The hosts as a signed host list names them: [{"url", "priority", "region"}].
  nlohmann::json hostsJson() const;

  // The bytes host i has sent its clients so far, every answer they have read counted in full: for the
  // Origin and WrongBytes kinds the answers' bodies, for the others what passed their line (an answer's
  // headers and, over TLS, the records). Refused: 0. Returns -1 (and reports a failure) when it cannot tell.
  std::int64_t bytesServed(std::size_t i);
  // The body bytes the origin has sent host i so far: an Edge's fills, what went into a line's far end (the
  // Stalled kind's: 0); for the Origin kind, as bytesServed. From nginx an answer broken off counts once it
  // notices, which may be later.
  std::int64_t originBytesTo(std::size_t i);

  // Ends host i at once, mid-answer or not: its open connections close, new ones are refused. For the hosts
  // behind a line (Edge, Stalled, Cut, Slow); its counts stay readable.
  void stop(std::size_t i);

  // The WrongBytes copy is made when the farm starts; after publishing again, this copies the new entries.
  void copyNewEntriesAltered();

 private:
  struct Child {
    pid_t pid = -1;
    std::string name;
    std::filesystem::path out;  // standard output and error
    int listenPort = 0;
    int reports = 0;  // "served" lines asked for so far (line proxies)
    bool stopped = false;           // by stop(): its last count is kept
    std::int64_t lastServed = -1;
  };
  struct Host {
    HostKind kind;
    int nginxPort = 0;    // its own port on the origin (or the WrongBytes copy), 0 for Refused
    int lineChild = -1;   // Edge, Stalled, Cut, Slow: the line in front of it
  };

  void start(const std::vector<HostKind>& kinds);
  bool makeAlteredCopy();
  bool startNginx();
  // A varnish pulling from the origin's `originPort`; returns its port, 0 when it did not start.
  int startVarnish(int originPort);
  // A line in front of `targetPort`; returns the child's index, -1 when it did not start.
  int startLine(int targetPort, const std::vector<std::string>& faultArgs);
  int spawn(const std::string& name, const std::vector<std::string>& argv);
  bool alive(Child& child);
  std::int64_t nginxBodyBytes(int port);
  std::int64_t lineServed(Child& child);
  std::string childOutput(const Child& child) const;

  TempDir dir_;
  std::filesystem::path tree_, tlsDir_;
  ContentHostFarmOptions options_;
  std::string error_;
  std::vector<Host> layout_;
  std::vector<ContentHost> hosts_;
  std::vector<Child> children_;
  std::deque<RefusingPort> refusing_;
  int markPort_ = 0;  // the origin's plain http port the counts' marks go to
  int marks_ = 0;
};

}  // namespace varnok::testing

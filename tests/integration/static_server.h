#pragma once

// Debian's nginx serving a folder on a loopback port of its own, as a content host does: HTTPS with a given
// chain, every answer marked immutable, HTTP/2 offered when asked for. Paths under /silent/ get no answer
// at all. Every request is logged with the number of the connection it came on. Stops it on destruction.
//
//   varnok::testing::StaticServer nginx(service.dataDir() / "content", chainPem, keyPem, {.http2 = true});
//   ASSERT_TRUE(nginx.ok()) << nginx.error();
//   client.fetch({.url = nginx.base() + "/files/" + digest});

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/local_ports.h"

namespace varnok::testing {

struct StaticServerOptions {
  bool http2 = false;  // offered on the TLS listener beside HTTP/1.1; otherwise HTTP/1.1 only
};

// One line of the access log.
struct ServedRequest {
  std::string connection;  // nginx's serial number of the connection the request came on
  std::string uri;
  std::string protocol;  // "HTTP/2.0", "HTTP/1.1"
  int status = 0;
};

class StaticServer {
 public:
  StaticServer(std::filesystem::path root, std::filesystem::path chainPem, std::filesystem::path keyPem,
               StaticServerOptions options = {});
  ~StaticServer();
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string base() const { return "https://localhost:" + std::to_string(port_); }
  // The requests served, once at least `count` are logged (nginx logs a request after its answer has gone
  // out, so a client may have it before its line is written); fewer if they are not logged within 30 s.
  std::vector<ServedRequest> served(std::size_t count) const;

 private:
  // Starts nginx on `port`; false when the port was taken meanwhile.
  bool start(int port);

  TempDir dir_;
  std::filesystem::path root_, chainPem_, keyPem_;
  StaticServerOptions options_;
  std::string error_;
  pid_t pid_ = -1;
  int port_ = 0;
  // Takes the connections nginx passes /silent/ to and never reads from them.
  SilentPort silent_;
};

}  // namespace varnok::testing

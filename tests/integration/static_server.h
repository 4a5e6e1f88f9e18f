#pragma once

// Debian's nginx serving a folder on a loopback port of its own, as a content host does: HTTPS with a given
// chain, every answer marked immutable. Stops it on destruction.
//
//   varnok::testing::StaticServer nginx(service.dataDir() / "content", chainPem, keyPem);
//   ASSERT_TRUE(nginx.ok()) << nginx.error();
//   client.fetch({.url = nginx.base() + "/files/" + digest});

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/fake_platform.h"

namespace varnok::testing {

class StaticServer {
 public:
  StaticServer(std::filesystem::path root, std::filesystem::path chainPem, std::filesystem::path keyPem);
  ~StaticServer();
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string base() const { return "https://localhost:" + std::to_string(port_); }

 private:
  // Starts nginx on `port`; false when the port was taken meanwhile.
  bool start(int port);

  TempDir dir_;
  std::filesystem::path root_, chainPem_, keyPem_;
  std::string error_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace varnok::testing

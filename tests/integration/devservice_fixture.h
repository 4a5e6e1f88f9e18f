#pragma once

// Starts the local service (devservice) for one test: free ports, a temporary data folder, and by
// default a freshly generated sample client published as the current release. Stops it on destruction.
//
//   varnok::testing::DevService service;
//   ASSERT_TRUE(service.ok()) << service.error();
//   HttpClient client({.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
//   client.fetch({.url = service.httpsBase() + "/api/v1/client/manifest"});
//   service.addFault({{"endpoint", "archive"}, {"kind", "cut"}, {"bytes", 1000}, {"count", 1}});
//
// Fault kinds (per endpoint, optionally "count": N for the next N requests only): "status" (+ "status"),
// "cut" (+ "bytes"), "stall" (+ "seconds", optionally "bytes" to stall mid-body), "not_json", and for the
// manifest "wrong_digest" (optionally "path"), "no_signature", "bad_signature", for the archive and the files
// "ignore_range", for the files "corrupt_range"; on "files", "path" limits any fault to that file's requests.
// Endpoints: manifest, files, chunk_index, archive, launcher_version, launcher_download, content_hosts (also
// "no_signature", "bad_signature", "other_key", "old_serial"), login, register, me,
// logout, player_stats, patch_notes, error_report.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_platform.h"

namespace varnok::testing {

struct DevServiceOptions {
  bool publishSampleClient = true;
  std::vector<std::string> extraArgs{};  // more devservice flags, e.g. {"--max-failed-logins", "2"}
};

class DevService {
 public:
  explicit DevService(DevServiceOptions options = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Whether the service runs; when not, error() tells why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::string httpsBase() const { return "https://localhost:" + std::to_string(httpsPort_); }  // the back end's
  std::string httpBase() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }     // the page's
  int httpsPort() const { return httpsPort_; }
  int httpPort() const { return httpPort_; }

  // Key pins of the chain the HTTPS listener presents ("sha256/<Base64>"); the root is not sent.
  const std::string& leafPin() const { return pins_.at(0); }
  const std::string& intermediatePin() const { return pins_.at(1); }
  const std::string& rootPin() const { return pins_.at(2); }
  const std::string& rootPem() const { return rootPem_; }
  const std::string& publicKeyHex() const { return publicKeyHex_; }  // the manifest signer's key
  const std::filesystem::path& dataDir() const { return dataDir_; }
  // The sample client published at start (empty when publishSampleClient was false).
  const std::filesystem::path& sampleClientDir() const { return sampleClientDir_; }

  // The admin endpoint. Helpers report failures to GoogleTest (ADD_FAILURE) and return empty values.
  struct AdminReply {
    int status = 0;
    nlohmann::json body;
  };
  AdminReply admin(const std::string& method, const std::string& path, const std::string& body = "");
  void addFault(const nlohmann::json& fault);
  void clearFaults();
  nlohmann::json errorReports();  // [{"body": exact text, "user_agent", "content_type", "signed_in_as", ...}]
  nlohmann::json requests();      // [{"endpoint", "method", "target", "headers" (no Authorization), ...}]
  void clearRequests();
  std::int64_t tlsHandshakes();

  // Publishes `clientDir` as the new release (the service serves it from its next request on).
  // Returns the publisher's error text, empty on success.
  std::string publish(const std::filesystem::path& clientDir, std::int64_t version = 0);
  // Publishes a host list naming `hosts` ([{"url", "priority", "region"}]), signed as varnok-publish signs it.
  // Returns the publisher's error text, empty on success.
  std::string publishHosts(const nlohmann::json& hosts);
  // Writes a sample client into `outDir` (see varnok-sample-client); returns the error text, empty on success.
  static std::string writeSampleClient(const std::filesystem::path& outDir, std::int64_t files = 0,
                                       std::int64_t bytes = 0);

  void stop();
  // Stops the service and starts it again on the same data folder and ports.
  void restart();

 private:
  void start();

  TempDir root_;
  std::vector<std::string> extraArgs_;
  std::filesystem::path dataDir_;
  std::filesystem::path sampleClientDir_;
  std::string error_;
  pid_t pid_ = -1;
  int httpsPort_ = 0;
  int httpPort_ = 0;
  std::vector<std::string> pins_;
  std::string rootPem_;
  std::string publicKeyHex_;
};

}  // namespace varnok::testing

#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "faults.h"
#include "keys.h"
#include "release.h"
#include "reply.h"
#include "store.h"

namespace varnok::devservice {

struct ServiceOptions {
  std::filesystem::path dataDir;
  int httpsPort = 8443;  // 0: any free port
  int httpPort = 8080;
  std::string launcherVersion = "1.0.3";
  int maxFailedLogins = 5;
  std::vector<std::string> corsOrigins;  // besides the window shell's own origin and loopback pages
};

// The project's web service on loopback: HTTPS for the launcher's back end, plain HTTP for the page
// (with CORS) and for the loopback-only admin endpoint that tests use to set faults and read what
// arrived.
class Service {
 public:
  static Result<std::unique_ptr<Service>> create(ServiceOptions options, TlsFiles tls, Signer signer);
  ~Service();

  // Binds both listeners and starts serving; the ports are known once this returns.
  Status start();
  // Stops accepting, cuts stalls short and waits for the listeners, at most `grace`; false if they
  // did not finish in time.
  bool stop(std::chrono::milliseconds grace);

  int httpsPort() const { return httpsPort_; }
  int httpPort() const { return httpPort_; }

 private:
  Service(ServiceOptions options, TlsFiles tls, Signer signer, std::unique_ptr<Store> store);

  using Handler = std::function<Reply(const httplib::Request&, const std::optional<Fault>&)>;
  void installRoutes(httplib::Server& server, const char* listener);
  void installAdmin(httplib::Server& server);
  void route(httplib::Server& server, const char* listener, const char* method, const std::string& pattern,
             const char* endpoint, Handler handler);
  httplib::Server::HandlerResponse preRouting(const httplib::Request& req, httplib::Response& res);
  bool originAllowed(const std::string& origin) const;
  void logRequest(const httplib::Request& req, const char* listener, const char* endpoint);

  Reply manifest(const httplib::Request& req, const char* listener, const std::optional<Fault>& fault);
  Reply clientFile(const httplib::Request& req, const std::optional<Fault>& fault);
  // A file of the release named by the SHA-256 of the listed file it describes: its chunk index, its block sums.
  Reply describingFile(const httplib::Request& req, const std::optional<Fault>& fault,
                       std::filesystem::path (Release::*where)(const std::string&) const, const char* missing);
  Reply archive(const httplib::Request& req, const std::optional<Fault>& fault);
  Reply launcherVersion(const httplib::Request& req, const char* listener, const std::optional<Fault>& fault);
  Reply launcherDownload();
  Reply playerStats(const httplib::Request& req);
  Reply patchNotes();
  Reply errorReport(const httplib::Request& req, const char* listener);

  std::filesystem::path launcherFile() const { return launcherFilePath(options_.dataDir); }

  ServiceOptions options_;
  TlsFiles tls_;
  Signer signer_;
  std::unique_ptr<Store> store_;
  Accounts accounts_;
  ReleaseShelf releases_;
  Faults faults_;
  std::atomic<std::int64_t> tlsHandshakes_{0};

  std::mutex logMutex_;
  std::deque<nlohmann::json> requestLog_;
  std::int64_t requestSeq_ = 0;

  std::unique_ptr<httplib::SSLServer> https_;
  std::unique_ptr<httplib::Server> http_;
  int httpsPort_ = 0;
  int httpPort_ = 0;
  std::thread httpsThread_;
  std::thread httpThread_;
};

}  // namespace varnok::devservice

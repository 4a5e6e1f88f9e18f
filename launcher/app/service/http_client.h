#pragma once

// The one HTTP client every back-end request goes through: TLS with normal verification plus a key pin
// check on every new connection, User-Agent "VarnokLauncher" on every request and redirect hop, HTTP/1.1,
// no proxy, shared connection cache. Safe for concurrent use from any thread. A client for content hosts
// may multiplex instead (HttpClientOptions::http2): HTTP/2 where the host offers it, many requests on one
// connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varnok {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  HttpHeaders headers{};  // a caller's "User-Agent" is replaced
  std::string body{};
  // Overall limit for the whole exchange; zero means none (only error reports set one).
  std::chrono::milliseconds deadline{0};
};

struct HttpResponse {
  long status = 0;
  int httpVersion = 1;  // the version that answered: 1 (HTTP/1.x) or 2 (HTTP/2)
  HttpHeaders headers;  // of the final response, after redirects
  std::string body;     // filled by fetch(); empty for stream()
  // First header with this name, compared without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

// Receives a streamed response. onHead runs once, when the final response's status and headers are known,
// before any body byte; onData runs for each piece of the body. Either returns an error to abort the
// transfer: the request then fails with that error, unchanged. A connection lost after the final response's
// status line still runs onHead (with what headers arrived) before the request fails: the server answered,
// and the body broke off before its first byte.
struct BodyHandler {
  std::function<Status(const HttpResponse& head)> onHead;
  std::function<Status(std::string_view data)> onData;
  // Asked often while the exchange runs, at least about once a second even while no byte moves: an error
  // ends the transfer at once, as one from onData does (a pause needs no byte to take effect).
  std::function<Status()> keepOn = {};
};

struct HttpClientOptions {
  std::vector<std::string> pinnedKeyHashes;  // "sha256/<Base64>"; empty accepts any verified chain
  std::string extraRootCertPem;              // development deployments only
  // A silent server must never hold an operation for ever, yet a multi-gigabyte download on a slow line
  // must not be cut: connection set-up (TCP and the TLS handshake) gets a bound of its own, and a
  // transfer ends only when no byte at all has moved for the stall time. Tests shorten both.
  std::chrono::milliseconds connectTimeout{15'000};
  std::chrono::seconds stallTimeout{60};
  // Multiplexing, for content hosts: requests ask for HTTP/2 where the host offers it over TLS (plain http
  // and hosts without it get HTTP/1.1), and requests to one host share one connection, a request waiting
  // for the connection being set up to its host instead of opening one of its own (and failing with it,
  // when it cannot be set up). One thread of the client's own runs every exchange; fetch() and stream()
  // still block their caller, and the handlers still run on the caller's thread, a slow one holding back
  // only its own request. Such a client takes no pins: their bytes are checked by digest.
  bool http2 = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole body in memory. Any status is a response; only transport failures are errors.
  Result<HttpResponse> fetch(HttpRequest request);
  // The body handed to `handler` as it arrives (large downloads). A connection that breaks mid-body
  // fails the request; what the handler already received stays received.
  Result<HttpResponse> stream(HttpRequest request, const BodyHandler& handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds a client with the deployment's pins (and, in development builds, the local service's root).
std::unique_ptr<HttpClient> createSecureHTTPClient();

// The process-wide client, built on first use from the deployment values. Never destroyed, so a request
// still running on a thread of its own (an error report) stays safe while the process exits.
HttpClient& httpClient();

// The service base URL that every back-end endpoint path is appended to: the deployment's `apiBaseURL`.
std::string apiBaseURL();

// For tests against a local service on a port of its own: from now on apiBaseURL() returns `baseURL` and
// httpClient() a client built from `options`. Clients replaced this way are kept alive, never freed.
void useServiceForTesting(std::string baseURL, HttpClientOptions options);

// Percent-encodes text for use as one URL path segment or query value (everything but unreserved
// characters is encoded, "&", "+" and "=" included).
std::string percentEncode(std::string_view text);

}  // namespace varnok

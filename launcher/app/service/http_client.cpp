#include "service/http_client.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "config/deployment.h"
#include "service/pin_check.h"

namespace varnok {
namespace {

// Requests may still run on threads of their own (error reports, operations) when the process exits, and
// OpenSSL frees its global state from an exit handler. Two guards: OpenSSL is asked not to register that
// handler (this only takes if nothing in the process initialised OpenSSL earlier), and the exit gate
// below ends and waits out the transfers that are running before OpenSSL's handler can run.
class ExitGate {
 public:
  // False once the process is exiting: the request must not start.
  bool enter() {
    std::lock_guard lock(mutex_);
    if (closing_.load()) return false;
    ++active_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --active_;
    idle_.notify_all();
  }
  bool closing() const { return closing_.load(); }
  // Runs at exit: running transfers see closing() in their progress callback and end within about a second.
  void close() {
    std::unique_lock lock(mutex_);
    closing_.store(true);
    idle_.wait_for(lock, std::chrono::seconds(3), [this] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
  std::atomic<bool> closing_{false};  // set under the mutex; read without it by running transfers
};

ExitGate& exitGate() {
  static ExitGate* const gate = new ExitGate();  // never destroyed: threads may use it during exit
  return *gate;
}

// Set up before main() runs: libcurl's global state (which initialises OpenSSL), then the exit gate's
// handler. Exit handlers run in reverse order, so it runs before any handler OpenSSL registered.
[[maybe_unused]] const bool tlsLibrariesReady = [] {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  exitGate();
  std::atexit([] { exitGate().close(); });
  return ready;
}();

int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return exitGate().closing() ? 1 : 0; }

constexpr const char* kUserAgent = "VarnokLauncher";
constexpr long kMaxRedirects = 10;
// Connections the shared cache keeps open after use. libcurl's default of 5 would close one of the per-file
// download's six kept-alive connections after every file, and the next file would pay a new handshake.
constexpr long kCachedConnections = 16;

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoringAsciiCase(h.first, name); });
}

std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// "Get", "Post": the method as transport errors name it.
std::string methodWord(const std::string& method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) out += i == 0 ? asciiUpper(method[i]) : asciiLower(method[i]);
  return out;
}

// The host of a URL as a certificate names it: an IPv6 address without its brackets.
std::string urlHost(const char* url) {
  std::string host;
  CURLU* parsed = curl_url();
  char* part = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  }
};

// What one transfer collects while it runs, handed to libcurl's callbacks.
struct Transfer {
  const BodyHandler* handler = nullptr;  // null: collect the body in `response.body`
  CURL* curl = nullptr;
  HttpResponse response;
  bool headDelivered = false;
  // The status line of a response that is not followed by another (an interim 1xx, a redirect libcurl
  // follows) has arrived: from here on the server has answered, and a lost connection is a broken body.
  bool answered = false;
  long lineStatus = 0;  // of the response whose head is arriving
  bool hasLocation = false;
  std::optional<Error> handlerError;  // the handler's own error, returned unchanged

  // The final response's head is known once its first body byte arrives (libcurl passes on no body of a
  // redirect it follows), or when the transfer ends without a body.
  bool deliverHead() {
    if (headDelivered) return true;
    headDelivered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (handler && handler->onHead) {
      if (auto status = handler->onHead(response); !status) {
        handlerError = status.error();
        return false;
      }
    }
    return true;
  }
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response begins: a redirect hop or an interim 1xx came before
    auto space = line.find(' ');
    t->lineStatus = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    t->hasLocation = false;
    t->answered = t->lineStatus >= 200;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    if (equalsIgnoringAsciiCase(t->response.headers.back().first, "Location")) t->hasLocation = true;
  } else if (trim(line).empty()) {
    // The head is complete: a redirect that libcurl follows (with the same rule) is no answer yet.
    bool followed = t->lineStatus >= 300 && t->lineStatus < 400 && t->lineStatus != 304 && t->hasLocation;
    if (followed) t->answered = false;
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view piece(data, size * count);
  if (!t->deliverHead()) return CURL_WRITEFUNC_ERROR;
  if (!t->handler) {
    t->response.body.append(piece);
    return piece.size();
  }
  if (t->handler->onData) {
    if (auto status = t->handler->onData(piece); !status) {
      t->handlerError = status.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return piece.size();
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringAsciiCase(key, name)) return value;
  return {};
}

struct HttpClient::Impl {
  HttpClientOptions options;
  PinCheck pins;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Handles of finished requests, their options cleared, for the next ones: making and freeing a handle
  // (with the event loop and wake-up socket pair curl sets up for it) costs about a tenth of a small
  // file's request on a kept-alive connection.
  std::mutex idleLock;
  std::vector<CURL*> idle;

  explicit Impl(HttpClientOptions opts)
      : options(std::move(opts)), pins(options.pinnedKeyHashes, options.extraRootCertPem) {}

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

  // Runs for each new connection, redirect hops included; the effective URL then names the host connected to.
  static CURLcode setupTls(CURL* curl, void* sslCtx, void* user) {
    char* url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    std::string host = url ? urlHost(url) : std::string();
    return static_cast<Impl*>(user)->pins.install(sslCtx, host) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
  }

  CURL* takeHandle() {
    {
      std::lock_guard lock(idleLock);
      if (!idle.empty()) {
        CURL* curl = idle.back();
        idle.pop_back();
        return curl;
      }
    }
    return curl_easy_init();
  }
  // Cleared at once, so that no idle handle points at a finished request's buffers. Its connections stay in
  // the shared cache and it keeps no TLS session (every request turns the session cache off).
  void giveBack(CURL* curl) {
    curl_easy_reset(curl);
    std::lock_guard lock(idleLock);
    idle.push_back(curl);
  }

  Result<HttpResponse> perform(HttpRequest request, const BodyHandler* handler);
  Result<HttpResponse> transfer(HttpRequest request, const BodyHandler* handler);
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // Connections (and resolved names) are shared by every request of this client, from any thread. TLS
  // sessions are deliberately not shared: every new connection makes a full handshake and is pinned.
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HttpClient::~HttpClient() {
  for (CURL* curl : impl_->idle) curl_easy_cleanup(curl);  // before the share they are attached to
  curl_share_cleanup(impl_->share);
}

Result<HttpResponse> HttpClient::fetch(HttpRequest request) { return impl_->perform(std::move(request), nullptr); }

Result<HttpResponse> HttpClient::stream(HttpRequest request, const BodyHandler& handler) {
  return impl_->perform(std::move(request), &handler);
}

Result<HttpResponse> HttpClient::Impl::perform(HttpRequest request, const BodyHandler* handler) {
  if (!exitGate().enter())
    return fail(fmt::format("{} \"{}\": программа завершается", methodWord(request.method), request.url));
  struct Leave {
    ~Leave() { exitGate().leave(); }
  } leave;
  return transfer(std::move(request), handler);
}

Result<HttpResponse> HttpClient::Impl::transfer(HttpRequest request, const BodyHandler* handler) {
  CURL* curl = takeHandle();
  if (!curl) return fail(fmt::format("{} \"{}\": не удалось создать запрос", methodWord(request.method), request.url));
  Transfer transfer;
  transfer.handler = handler;
  transfer.curl = curl;
  char errorText[CURL_ERROR_SIZE] = "";

  // The launcher's user agent replaces the caller's, on this request and on every redirect hop.
  std::erase_if(request.headers, [](const auto& h) { return equalsIgnoringAsciiCase(h.first, "User-Agent"); });
  // gzip is asked for (and decoded) only when the caller chose neither an encoding nor a byte range.
  const bool askGzip = !hasHeader(request.headers, "Accept-Encoding") && !hasHeader(request.headers, "Range");

  CurlSlist headers;
  for (const auto& [name, value] : request.headers) headers.add(value.empty() ? name + ";" : name + ": " + value);
  // libcurl's own additions that the service does not expect from us.
  for (const char* name : {"Accept", "Expect", "Content-Type"})
    if (!hasHeader(request.headers, name)) headers.add(std::string(name) + ":");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, kCachedConnections);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // direct connections only, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  if (askGzip) {
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // the caller gets the bytes as sent
  }

  // TLS: the system's roots (plus a development root) and normal verification, then the pin check.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // On Windows the roots are the system's certificate store; elsewhere the option changes nothing.
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (auto pinned = requirePinCallback(curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Impl::setupTls),
                                       curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this));
      !pinned) {
    giveBack(curl);
    return fail(fmt::format("{} \"{}\": {}", methodWord(request.method), request.url, pinned.error().text()));
  }

  // Time limits: connection set-up including the TLS handshake is bounded, and a transfer that moves no
  // byte for the stall time ends; a healthy download of any size and length is never cut. The deadline,
  // when the caller sets one, bounds the whole exchange.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count()));
  if (request.deadline.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }

  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  PinCheck::Outcome pinOutcome;
  CURLcode code;
  {
    PinCheck::Watch watch(pinOutcome);  // the pin check runs on this thread, inside curl_easy_perform
    code = curl_easy_perform(curl);
  }
  if (code == CURLE_OK && !transfer.deliverHead()) code = CURLE_WRITE_ERROR;
  // The server answered but the connection went before the first body byte: the caller still gets the head,
  // then the failure, as for a body that broke off later.
  if (code != CURLE_OK && transfer.answered && !transfer.handlerError) transfer.deliverHead();

  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  std::string failedUrl = effective ? effective : request.url;
  giveBack(curl);

  if (transfer.handlerError) return fail(*transfer.handlerError);
  if (code != CURLE_OK) {
    std::string reason;
    if (pinOutcome.refused) {
      reason = pinOutcome.reason;
    } else {
      reason = errorText[0] ? trim(errorText) : curl_easy_strerror(code);
    }
    return fail(fmt::format("{} \"{}\": {}", methodWord(request.method), failedUrl, reason));
  }
  return std::move(transfer.response);
}

std::unique_ptr<HttpClient> createSecureHTTPClient() {
  const Deployment& d = deployment();
  return std::make_unique<HttpClient>(
      HttpClientOptions{.pinnedKeyHashes = d.pinnedKeyHashes, .extraRootCertPem = d.extraRootCertPem});
}

namespace {

// The service the back end talks to. Built once and never freed: reports may still be sending on threads of
// their own while the process exits, and a test's replacement must not pull the client from under them.
// A replacement keeps the one it replaced, so every client ever made stays reachable.
struct ServiceAccess {
  std::string baseURL;
  HttpClient* client;
  const ServiceAccess* replaced = nullptr;
};

std::atomic<const ServiceAccess*>& currentService() {
  static std::atomic<const ServiceAccess*> service{
      new ServiceAccess{deployment().apiBaseURL, createSecureHTTPClient().release()}};
  return service;
}

}  // namespace

HttpClient& httpClient() { return *currentService().load()->client; }

std::string apiBaseURL() { return currentService().load()->baseURL; }

void useServiceForTesting(std::string baseURL, HttpClientOptions options) {
  static std::mutex replaceMutex;
  std::lock_guard lock(replaceMutex);
  auto& service = currentService();
  service.store(new ServiceAccess{std::move(baseURL), new HttpClient(std::move(options)), service.load()});
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace varnok

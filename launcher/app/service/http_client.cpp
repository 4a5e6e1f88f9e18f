#include "service/http_client.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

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

// One part of a URL; empty when the URL does not parse or has no such part.
std::string urlPart(const char* url, CURLUPart which, unsigned int flags = 0) {
  std::string value;
  CURLU* parsed = curl_url();
  char* part = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed, which, &part, flags) == CURLUE_OK) {
    value = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  return value;
}

// The host of a URL as a certificate names it: an IPv6 address without its brackets.
std::string urlHost(const char* url) {
  std::string host = urlPart(url, CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// What a URL connects to: "https://host:443".
std::string urlOrigin(const char* url) {
  return urlPart(url, CURLUPART_SCHEME) + "://" + urlPart(url, CURLUPART_HOST) + ":" +
         urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  }
};

// Where libcurl's callbacks hand what arrives. The plain client runs each exchange on its caller's thread
// and hands it straight to the caller's handler; the multiplexing client runs every exchange on a thread of
// its own and queues it for the caller's thread (Stream, below).
class Delivery {
 public:
  virtual ~Delivery() = default;
  // The final response's head; false ends the transfer.
  virtual bool head(const HttpResponse& head) = 0;
  // A piece of the body: its size once taken, CURL_WRITEFUNC_ERROR to end the transfer or
  // CURL_WRITEFUNC_PAUSE to hold it.
  virtual std::size_t body(std::string_view piece) = 0;
  // Asked from the progress callback; false ends the transfer.
  virtual bool keepOn() = 0;
  // A handler of the caller's ended the transfer: the request fails with its error, not the transport's.
  virtual bool refused() const = 0;
};

// What one transfer collects while it runs, handed to libcurl's callbacks.
struct Transfer {
  Delivery* delivery = nullptr;
  CURL* curl = nullptr;
  HttpResponse response;  // the head, and the body when the plain client fetches
  char errorText[CURL_ERROR_SIZE] = "";
  bool headDelivered = false;
  // The status line of a response that is not followed by another (an interim 1xx, a redirect libcurl
  // follows) has arrived: from here on the server has answered, and a lost connection is a broken body.
  bool answered = false;
  long lineStatus = 0;  // of the response whose head is arriving
  bool hasLocation = false;

  // The final response's head is known once its first body byte arrives (libcurl passes on no body of a
  // redirect it follows), or when the transfer ends without a body.
  bool deliverHead() {
    if (headDelivered) return true;
    headDelivered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    long version = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    response.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : 1;
    return delivery->head(response);
  }

  // The code the request ends with, once libcurl has ended the exchange with `code`.
  CURLcode settle(CURLcode code) {
    if (code == CURLE_OK && !deliverHead()) return CURLE_WRITE_ERROR;
    // The server answered but the connection went before the first body byte: the caller still gets the
    // head, then the failure, as for a body that broke off later.
    if (code != CURLE_OK && answered && !delivery->refused()) deliverHead();
    return code;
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
  if (!t->deliverHead()) return CURL_WRITEFUNC_ERROR;
  return t->delivery->body(std::string_view(data, size * count));
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  if (exitGate().closing()) return 1;
  return static_cast<Transfer*>(user)->delivery->keepOn() ? 0 : 1;
}

// The plain client's delivery: the caller's handler runs inside libcurl's callbacks, on the caller's thread.
class DirectDelivery final : public Delivery {
 public:
  // `handler` null: the body is collected in `collected`.
  DirectDelivery(const BodyHandler* handler, std::string& collected) : handler_(handler), collected_(collected) {}

  bool head(const HttpResponse& head) override {
    return !handler_ || !handler_->onHead || take(handler_->onHead(head));
  }
  std::size_t body(std::string_view piece) override {
    if (!handler_) {
      collected_.append(piece);
    } else if (handler_->onData && !take(handler_->onData(piece))) {
      return CURL_WRITEFUNC_ERROR;
    }
    return piece.size();
  }
  bool keepOn() override { return !handler_ || !handler_->keepOn || take(handler_->keepOn()); }
  bool refused() const override { return error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }

 private:
  bool take(Status status) {
    if (!status) error_ = status.error();
    return status.has_value();
  }

  const BodyHandler* handler_;
  std::string& collected_;
  std::optional<Error> error_;  // the handler's own error, returned unchanged
};

// Body bytes the multiplexing client holds for one caller that has not taken them yet. Above this the
// transfer is paused until the caller has taken half: libcurl closes the stream's HTTP/2 window, so the
// server stops once what it had already sent has arrived (libcurl keeps that in a buffer of its own, and
// the other streams on the connection go on), and a sink slower than the line (the speed limit) does not
// pull the whole file into memory.
constexpr std::size_t kQueuedBytes = std::size_t{1} << 20;
// How often a caller whose response moves no byte is asked whether to go on.
constexpr auto kKeepOnInterval = std::chrono::milliseconds(250);

// One exchange of the multiplexing client: libcurl's callbacks on the client's thread queue what arrives;
// the caller's thread takes it from the queue and runs the handler.
struct Stream final : Delivery {
  struct Event {
    std::optional<HttpResponse> head;  // the head, or else a piece of the body
    std::string data;
  };

  Transfer transfer;         // used by the client's thread while the exchange runs
  bool running = false;      // in the multi handle: the client's thread only
  bool hasDeadline = false;  // the caller's own, which may end it before it got a connection
  std::atomic<bool> cancelled{false};

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> events;
  std::size_t queued = 0;  // body bytes in `events`
  bool paused = false;
  // Set once the client's thread is done with the exchange and its handle, with the code it ended with.
  bool ended = false;
  CURLcode code = CURLE_OK;
  std::string effectiveUrl;

  bool head(const HttpResponse& head) override {
    std::lock_guard lock(mutex);
    events.push_back({head, {}});
    changed.notify_all();
    return !cancelled;
  }
  std::size_t body(std::string_view piece) override {
    if (cancelled) return CURL_WRITEFUNC_ERROR;
    std::lock_guard lock(mutex);
    if (queued >= kQueuedBytes) {
      paused = true;  // libcurl hands the same piece again once resumed
      return CURL_WRITEFUNC_PAUSE;
    }
    events.push_back({std::nullopt, std::string(piece)});
    queued += piece.size();
    changed.notify_all();
    return piece.size();
  }
  // A cancelled exchange is ended by the client's thread (Multiplexer::run), not from here.
  bool keepOn() override { return true; }
  bool refused() const override { return cancelled; }
};

// The multiplexing client's engine: one multi handle, driven by a thread of its own that starts, resumes
// and ends the exchanges its callers hand it and wakes each caller as its response arrives.
class Multiplexer {
 public:
  explicit Multiplexer(long cachedConnections) : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, cachedConnections);
    thread_ = std::thread([this] { run(); });
  }
  // Every caller's exchange has ended by now: a client outlives its requests.
  ~Multiplexer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  void start(Stream& stream) { post(starts_, stream); }
  // The caller took enough of a paused stream's queue.
  void resume(Stream& stream) { post(resumes_, stream); }
  // A handler refused: the exchange ends now, whatever it is waiting for.
  void cancel(Stream& stream) { post(cancels_, stream); }
  // After the stream has ended, before its caller frees it.
  void forget(Stream& stream) {
    std::lock_guard lock(mutex_);
    std::erase(resumes_, &stream);
    std::erase(cancels_, &stream);
  }

 private:
  void post(std::vector<Stream*>& list, Stream& stream) {
    {
      std::lock_guard lock(mutex_);
      list.push_back(&stream);
    }
    curl_multi_wakeup(multi_);
  }

  void run() {
    for (;;) {
      {
        // Held while the callers' wishes are carried out, so that forget() waits for them.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        for (Stream* stream : starts_) {
          if (curl_multi_add_handle(multi_, stream->transfer.curl) == CURLM_OK) {
            stream->running = true;
            running_.push_back(stream);
          } else {
            end(*stream, CURLE_OUT_OF_MEMORY);
          }
        }
        starts_.clear();
        for (Stream* stream : resumes_)
          if (stream->running) curl_easy_pause(stream->transfer.curl, CURLPAUSE_CONT);
        resumes_.clear();
        // A paused transfer is resumed first, so that libcurl hands over (to be refused) the bytes it holds
        // for it: removed while paused from a connection other streams still use, it would keep them.
        for (Stream* stream : cancels_) {
          if (!stream->running) continue;
          curl_easy_pause(stream->transfer.curl, CURLPAUSE_CONT);
          end(*stream, CURLE_ABORTED_BY_CALLBACK);
        }
        cancels_.clear();
      }
      int active = 0;
      curl_multi_perform(multi_, &active);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Stream* stream = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &stream);
        const CURLcode code = message->data.result;  // the message goes with its handle
        if (code == CURLE_OK || code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK || stream->hasDeadline ||
            requestSent(*stream)) {
          end(*stream, code);
          continue;
        }
        const std::string reason =
            stream->transfer.errorText[0] ? stream->transfer.errorText : curl_easy_strerror(code);
        const std::string origin = urlOrigin(effectiveUrl(*stream).c_str());
        end(*stream, code);
        failWaiting(origin, code, reason);
      }
      // libcurl shortens the wait to its own next timer.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  static std::string effectiveUrl(const Stream& stream) {
    char* url = nullptr;
    curl_easy_getinfo(stream.transfer.curl, CURLINFO_EFFECTIVE_URL, &url);
    return url ? url : "";
  }
  // Whether the request went out: only then has it had a connection of its own.
  static bool requestSent(const Stream& stream) {
    curl_off_t sentAfter = 0;  // zero until the request is sent
    curl_easy_getinfo(stream.transfer.curl, CURLINFO_PRETRANSFER_TIME_T, &sentAfter);
    return sentAfter > 0;
  }

  // A request to `origin` failed before it went out: no connection to the host could be set up. The other
  // requests to it that have not gone out either waited for that very connection (or are setting up one of
  // their own to the host that just failed to take one); they fail with it now, instead of each trying
  // again in turn, after the whole connection time, once the one before it has failed.
  void failWaiting(const std::string& origin, CURLcode code, const std::string& reason) {
    std::vector<Stream*> waiting;
    for (Stream* stream : running_)
      if (!requestSent(*stream) && urlOrigin(effectiveUrl(*stream).c_str()) == origin) waiting.push_back(stream);
    for (Stream* stream : waiting) end(*stream, code, reason);
  }

  // The exchange is over: its handle leaves the multi handle and the caller learns how it ended (with
  // `reason` for the transport's error text, when given). The caller may free the stream as soon as it
  // sees it ended.
  void end(Stream& stream, CURLcode code, const std::string& reason = {}) {
    code = stream.transfer.settle(code);
    std::string url = effectiveUrl(stream);
    if (stream.running) {
      curl_multi_remove_handle(multi_, stream.transfer.curl);
      std::erase(running_, &stream);
    }
    stream.running = false;
    if (!reason.empty()) std::snprintf(stream.transfer.errorText, CURL_ERROR_SIZE, "%s", reason.c_str());
    std::lock_guard lock(stream.mutex);
    stream.code = code;
    stream.effectiveUrl = std::move(url);
    stream.ended = true;
    stream.changed.notify_all();
  }

  CURLM* multi_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Stream*> starts_, resumes_, cancels_;
  bool stopping_ = false;
  std::vector<Stream*> running_;  // in the multi handle: the client's thread only
};

// The request's result once its exchange has ended with `code`: the handler's own error unchanged, a
// transport failure named by method and address, or the response.
Result<HttpResponse> requestResult(const HttpRequest& request, CURLcode code, const Transfer& transfer,
                                   const std::string& effectiveUrl, const std::optional<Error>& handlerError,
                                   const PinCheck::Outcome& pins, HttpResponse response) {
  if (handlerError) return fail(*handlerError);
  if (code != CURLE_OK) {
    std::string reason;
    if (pins.refused) {
      reason = pins.reason;
    } else {
      reason = transfer.errorText[0] ? trim(transfer.errorText) : curl_easy_strerror(code);
    }
    return fail(fmt::format("{} \"{}\": {}", methodWord(request.method),
                            effectiveUrl.empty() ? request.url : effectiveUrl, reason));
  }
  return response;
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
  CURLSH* share = nullptr;  // the plain client's
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::unique_ptr<Multiplexer> multiplexer;  // the multiplexing client's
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
  Status setUp(const HttpRequest& request, const CurlSlist& headers, Transfer& transfer, bool askGzip);
  Result<HttpResponse> runHere(const HttpRequest& request, const BodyHandler* handler, CURL* curl,
                               const CurlSlist& headers, bool askGzip);
  Result<HttpResponse> runMultiplexed(const HttpRequest& request, const BodyHandler* handler, CURL* curl,
                                      const CurlSlist& headers, bool askGzip);
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.http2) {
    // The multi handle keeps the connections and resolved names of every request of this client.
    impl_->multiplexer = std::make_unique<Multiplexer>(kCachedConnections);
    return;
  }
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
  impl_->multiplexer.reset();
  for (CURL* curl : impl_->idle) curl_easy_cleanup(curl);  // before the share they are attached to
  if (impl_->share) curl_share_cleanup(impl_->share);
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
  // The pin check tells a refusal apart by the thread whose handshake it refused, and the multiplexing
  // client makes every handshake on one thread of its own; the hosts it serves need no pins.
  if (options.http2 && !options.pinnedKeyHashes.empty())
    return fail(fmt::format("{} \"{}\": клиент HTTP/2 не проверяет закреплённые ключи", methodWord(request.method),
                            request.url));
  CURL* curl = takeHandle();
  if (!curl) return fail(fmt::format("{} \"{}\": не удалось создать запрос", methodWord(request.method), request.url));

  // The launcher's user agent replaces the caller's, on this request and on every redirect hop.
  std::erase_if(request.headers, [](const auto& h) { return equalsIgnoringAsciiCase(h.first, "User-Agent"); });
  // gzip is asked for (and decoded) only when the caller chose neither an encoding nor a byte range.
  const bool askGzip = !hasHeader(request.headers, "Accept-Encoding") && !hasHeader(request.headers, "Range");

  CurlSlist headers;
  for (const auto& [name, value] : request.headers) headers.add(value.empty() ? name + ";" : name + ": " + value);
  // libcurl's own additions that the service does not expect from us.
  for (const char* name : {"Accept", "Expect", "Content-Type"})
    if (!hasHeader(request.headers, name)) headers.add(std::string(name) + ":");

  return options.http2 ? runMultiplexed(request, handler, curl, headers, askGzip)
                       : runHere(request, handler, curl, headers, askGzip);
}

// Everything a request sets on its handle, in either client.
Status HttpClient::Impl::setUp(const HttpRequest& request, const CurlSlist& headers, Transfer& transfer, bool askGzip) {
  CURL* curl = transfer.curl;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  if (options.http2) {
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // A request to a host whose connection is still being set up waits for it, to share it, instead of
    // opening one of its own.
    curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_SHARE, share);
  }
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, kCachedConnections);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.errorText);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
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
      !pinned)
    return fail(fmt::format("{} \"{}\": {}", methodWord(request.method), request.url, pinned.error().text()));

  // Time limits: connection set-up including the TLS handshake is bounded, and a transfer that moves no
  // byte for the stall time ends; a healthy download of any size and length is never cut. The deadline,
  // when the caller sets one, bounds the whole exchange. A multiplexed request that waits for a connection
  // or a free stream has no connection yet, and libcurl starts neither clock before it has one; a paused
  // one is not counted as stalled.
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
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  return {};
}

// The plain client: the exchange runs on the caller's thread, inside curl_easy_perform.
Result<HttpResponse> HttpClient::Impl::runHere(const HttpRequest& request, const BodyHandler* handler, CURL* curl,
                                               const CurlSlist& headers, bool askGzip) {
  Transfer transfer;
  DirectDelivery delivery(handler, transfer.response.body);
  transfer.delivery = &delivery;
  transfer.curl = curl;
  if (auto ready = setUp(request, headers, transfer, askGzip); !ready) {
    giveBack(curl);
    return fail(ready.error());
  }

  PinCheck::Outcome pinOutcome;
  CURLcode code;
  {
    PinCheck::Watch watch(pinOutcome);  // the pin check runs on this thread, inside curl_easy_perform
    code = transfer.settle(curl_easy_perform(curl));
  }
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  std::string effectiveUrl = effective ? effective : "";
  giveBack(curl);
  return requestResult(request, code, transfer, effectiveUrl, delivery.error(), pinOutcome,
                       std::move(transfer.response));
}

// The multiplexing client: the exchange runs on the client's thread; this thread takes what arrives from the
// stream's queue and runs the handler, so a slow handler holds back only its own stream.
Result<HttpResponse> HttpClient::Impl::runMultiplexed(const HttpRequest& request, const BodyHandler* handler,
                                                      CURL* curl, const CurlSlist& headers, bool askGzip) {
  Stream stream;
  stream.transfer.delivery = &stream;
  stream.transfer.curl = curl;
  stream.hasDeadline = request.deadline.count() > 0;
  if (auto ready = setUp(request, headers, stream.transfer, askGzip); !ready) {
    giveBack(curl);
    return fail(ready.error());
  }
  curl_easy_setopt(curl, CURLOPT_PRIVATE, &stream);
  multiplexer->start(stream);

  HttpResponse response;
  std::optional<Error> handlerError;
  auto take = [&](Status status) {
    if (status || handlerError) return;
    handlerError = status.error();
    stream.cancelled = true;
    multiplexer->cancel(stream);
  };
  for (bool ended = false; !ended;) {
    std::deque<Stream::Event> arrived;
    {
      std::unique_lock lock(stream.mutex);
      stream.changed.wait_for(lock, kKeepOnInterval, [&] { return !stream.events.empty() || stream.ended; });
      arrived.swap(stream.events);
      ended = stream.ended;  // nothing arrives after the end
    }
    std::size_t taken = 0;
    for (Stream::Event& event : arrived) {
      taken += event.data.size();
      if (handlerError) continue;  // the rest of a refused response is dropped
      if (event.head) {
        response = std::move(*event.head);
        if (handler && handler->onHead) take(handler->onHead(response));
      } else if (!handler) {
        response.body.append(event.data);
      } else if (handler->onData) {
        take(handler->onData(event.data));
      }
    }
    if (!ended && handler && handler->keepOn) take(handler->keepOn());
    if (taken == 0) continue;
    bool resume = false;
    {
      std::lock_guard lock(stream.mutex);
      stream.queued -= taken;
      if (stream.paused && stream.queued <= kQueuedBytes / 2) {
        stream.paused = false;
        resume = !stream.ended;
      }
    }
    if (resume) multiplexer->resume(stream);
  }
  multiplexer->forget(stream);
  giveBack(curl);
  return requestResult(request, stream.code, stream.transfer, stream.effectiveUrl, handlerError, {},
                       std::move(response));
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

/*
 * Serves a game launcher's HTTP API from one process, over an HTTPS and a plain HTTP listener that
 * share the same routes, store, faults and request log. create() opens the store, start() binds
 * both ports and runs a thread per listener, and stop() has to come before destruction. A request
 * passes preRouting() for CORS, then the wrapper made by route(), which logs it, takes a matching
 * fault, and hands either the fault's own reply or the handler's reply to deliver(). Handlers
 * build a Reply, often naming a slice of a file, and some of them bend it to the fault. The admin
 * routes, on the plain listener only, set faults and read back what was recorded.
 */
#include "service.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <fstream>

#include "common/crypto.h"
#include "files.h"
#include "service/endpoints.h"

namespace varnok::devservice {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kInternalError = "Внутренняя ошибка сервера";
// This path and the launcher's below are both registered as routes and built into the URLs handed
// to clients, so one constant keeps the two uses in step.
constexpr const char* kArchivePath = "/downloads/client.zip";
constexpr const char* kLauncherPath = "/downloads/VarnokLauncher.exe";
// The SHA-256 that names a file's chunk index or block sums.
constexpr const char* kDigestPattern = "([0-9a-f]{64})";
// Bounds memory on long runs: logRequest() drops the oldest entry once the queue holds more than
// this.
constexpr std::size_t kRequestLogLimit = 10'000;

// The window shell serves the page from its own scheme; the page's requests carry that origin.
constexpr const char* kShellOrigin = "varnok://app";

// Parsed once, on first use, and served by patchNotes() while no "patch_notes" setting is stored.
// A syntax error in the literal would throw on that first request, not at startup.
const json& defaultPatchNotes() {
  static const json notes = json::parse(R"([
    {"version": "1.06", "title": "Гонки на выживание", "desc": "Новый режим гонок по выходным",
     "url": "https://varnok.ru/news/1.06"},
    {"version": "1.07", "title": "Рыбалка", "desc": "Ловите рыбу на пирсе Санта-Марии",
     "url": "https://varnok.ru/news/1.07"},
    {"version": "1.08", "title": "Осеннее обновление", "desc": "Новые дома, машины и работа таксиста",
     "url": "https://varnok.ru/news/1.08"}
  ])");
  return notes;
}

// OpenSSL gives out ex-data slots for the whole process, so the index is reserved once and reused.
// Several services can share the slot number because each stores its own counter in its own
// SSL_CTX.
int handshakeCounterIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Counts completed TLS handshakes, so tests can tell a reused connection from a new one.
void countHandshakes(const SSL* ssl, int where, int) {
  // OpenSSL calls this for many state changes and alerts in a connection's life; the mask lets
  // through only the event for a finished handshake.
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  auto* counter =
      static_cast<std::atomic<std::int64_t>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), handshakeCounterIndex()));
  // A context on which no counter was stored yields null here and is not counted. The counter is
  // atomic because connections shake hands on different worker threads.
  if (counter) ++*counter;
}

// Accepts the IPv4 loopback block, IPv6 loopback, and IPv4 loopback in the mapped form that a
// dual-stack socket reports.
bool isLoopback(const std::string& address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

// The address clients reached this listener by, for the absolute URLs the service hands out.
std::string baseUrl(const httplib::Request& req, const char* listener) {
  std::string host = req.get_header_value("Host");
  if (host.empty()) host = "127.0.0.1:" + std::to_string(req.local_port);
  return std::string(listener) + "://" + host;
}

// The "path" query member, taken from the raw query: everything after "path=" is the path, percent-
// decoded, with "&", "+" and "=" kept as they are, since the launcher may leave those unencoded.
std::optional<std::string> pathQuery(const httplib::Request& req) {
  // "path=" has to come first in the query: "?v=1&path=a" gives no value, while "?path=" gives an
  // empty path. The false argument keeps "+" from turning into a space, so "?path=a%20b+c&d"
  // yields "a b+c&d".
  auto question = req.target.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string query = req.target.substr(question + 1);
  if (!query.starts_with("path=")) return std::nullopt;
  return httplib::detail::decode_url(query.substr(5), false);
}

// Both ends are inclusive, so the length is last - first + 1. first > last is the mark for a range
// that can't be satisfied, which callers must test before computing a length.
struct ByteRange {
  std::int64_t first;
  std::int64_t last;
};

// One range of a "bytes=" header of a body of `size` bytes. No value: a range the service does not
// honour. A range past the end yields first > last.
std::optional<ByteRange> parseOneRange(const std::string& range, std::int64_t size) {
  auto dash = range.find('-');
  if (dash == std::string::npos) return std::nullopt;
  // Only plain digits pass, so signs and blanks are refused. Eighteen digits always fit in a
  // signed 64-bit integer, which keeps stoll from throwing on a huge number.
  auto number = [](const std::string& digits) -> std::optional<std::int64_t> {
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoll(digits);
  };
  std::string from = range.substr(0, dash), to = range.substr(dash + 1);
  // For a 1000-byte body "-200" gives 800 to 999, and "-5000" is cut to 0 to 999. "-0" asks for
  // nothing and gives 1000 to 999, the unsatisfiable mark; any suffix of an empty body ends the
  // same way, as 0 to -1.
  if (from.empty()) {  // the last N bytes
    auto count = number(to);
    if (!count) return std::nullopt;
    if (*count == 0) return ByteRange{size, size - 1};
    return ByteRange{std::max<std::int64_t>(0, size - *count), size - 1};
  }
  auto first = number(from);
  if (!first) return std::nullopt;
  // An open end means up to the last byte, and an end past the body is clamped: "900-2000" of 1000
  // bytes becomes 900 to 999. The reversed-range test uses the end as sent, before clamping, so
  // "5-3" is not honoured at all, while a start past the end is reported as unsatisfiable.
  std::int64_t last = size - 1;
  if (!to.empty()) {
    auto end = number(to);
    if (!end || *end < *first) return std::nullopt;
    last = std::min(*end, size - 1);
  }
  // "1000-" of 1000 bytes becomes 1000 to 999, which callers turn into a 416.
  if (*first >= size) return ByteRange{*first, *first - 1};
  return ByteRange{*first, last};
}

// The ranges of a "bytes=" header, in the order asked. Empty: serve the whole body (no Range, or one the
// service does not honour).
std::vector<ByteRange> parseRanges(const std::string& header, std::int64_t size) {
  if (!header.starts_with("bytes=")) return {};
  std::vector<ByteRange> ranges;
  // The scan starts after the 6 characters of "bytes=". With "bytes=0-9, 20-29" the comma is at 9,
  // so "0-9" is read first and the scan goes on at 10, where the leading space is stripped. The
  // bound is <= so that an empty last item, as in "bytes=" or after a trailing comma, is still
  // examined and refused.
  for (std::size_t at = 6; at <= header.size();) {
    std::size_t comma = std::min(header.find(',', at), header.size());
    std::string one = header.substr(at, comma - at);
    one.erase(0, one.find_first_not_of(' '));
    auto range = parseOneRange(one, size);
    // One range that is not honoured drops the whole header, including ranges already collected,
    // so the caller serves the full body and not a partial set.
    if (!range) return {};
    ranges.push_back(*range);
    at = comma + 1;
  }
  return ranges;
}

// The single "bytes=" range of a body; several ranges are served as the whole body.
std::optional<ByteRange> parseRange(const std::string& header, std::int64_t size) {
  auto ranges = parseRanges(header, size);
  if (ranges.size() != 1) return std::nullopt;
  return ranges.front();
}

std::string contentRange(const ByteRange& range, std::int64_t size) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
}

Reply unsatisfiableRange(std::int64_t size) {
  Reply reply = jsonReply(416, {{"error", "Запрошенный диапазон за концом файла"}});
  reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
  return reply;
}

// Records the path, offset and length without opening the file. Range handlers start from this
// whole-file slice and narrow it.
Reply fileReply(const fs::path& path, std::int64_t size, const std::string& contentType) {
  Reply reply;
  reply.contentType = contentType;
  reply.file = Reply::FileSlice{path, 0, size};
  return reply;
}

// The range a shift_range fault answers in place of `asked`: `bytes` earlier (from 0 when not given), to
// the same end, its Content-Range saying so.
ByteRange shiftedRange(ByteRange asked, std::int64_t bytes) {
  // With asked 500 to 999 and bytes 100 the result is 400 to 999. The start is held at 0, and the
  // caller computes length and Content-Range from the shifted value, so the answer is consistent
  // in itself but not what was asked.
  asked.first = bytes < 0 ? 0 : std::max<std::int64_t>(0, asked.first - bytes);
  return asked;
}

// A file that answers Range requests: one range as a 206 of its own, several as one multipart/byteranges body.
Reply rangedFileReply(const fs::path& file, std::int64_t size, const std::string& rangeHeader,
                      const std::optional<Fault>& fault) {
  Reply whole = fileReply(file, size, "application/octet-stream");
  whole.headers.emplace_back("Accept-Ranges", "bytes");
  // The reply still advertises Accept-Ranges here, so the client sees a server that claims range
  // support and then answers 200 with the full body.
  if (fault && fault->kind == Fault::Kind::IgnoreRange) return whole;
  std::vector<ByteRange> ranges = parseRanges(rangeHeader, size);
  if (ranges.empty()) return whole;
  // One unsatisfiable range refuses the whole request. Past this point each range lies inside the
  // file with first <= last, which the length arithmetic and the part buffers below depend on.
  if (std::any_of(ranges.begin(), ranges.end(), [](const ByteRange& r) { return r.first > r.last; }))
    return unsatisfiableRange(size);
  if (ranges.size() == 1) {
    if (fault && fault->kind == Fault::Kind::ShiftRange) ranges[0] = shiftedRange(ranges[0], fault->bytes);
    // Copying the whole-file reply keeps its content type and Accept-Ranges header; only the
    // status, the slice and Content-Range change.
    Reply reply = whole;
    reply.status = 206;
    reply.file->offset = ranges[0].first;
    reply.file->length = ranges[0].last - ranges[0].first + 1;
    reply.headers.emplace_back("Content-Range", contentRange(ranges[0], size));
    if (fault && fault->kind == Fault::Kind::CorruptRange) reply.corruptFirstByte = true;
    return reply;
  }
  // Tests ask for small ranges, so the body is put together in memory.
  const std::string boundary = "VARNOK_BYTERANGES_7d1e";
  Reply reply;
  reply.status = 206;
  reply.contentType = "multipart/byteranges; boundary=" + boundary;
  // One stream serves the parts, seeking to each start, so ranges may overlap or come in any
  // order. A file that can't be opened shows up as a failed read below.
  std::ifstream in(file, std::ios::binary);
  for (const ByteRange& range : ranges) {
    // The CRLF before a boundary belongs to the delimiter and not to the preceding part's bytes,
    // so a part's content ends exactly at its range.
    reply.body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: " +
                  contentRange(range, size) + "\r\n\r\n";
    std::string part(static_cast<std::size_t>(range.last - range.first + 1), '\0');
    in.seekg(range.first);
    // A short read means the file holds less than the given size. The partly built body is dropped
    // for a 500, so a truncated part is never sent as if it were complete.
    if (!in.read(part.data(), static_cast<std::streamsize>(part.size())))
      return jsonReply(500, {{"error", kInternalError}});
    // Inverting the bits guarantees that the byte differs from the original. Comparing addresses
    // finds the first range itself, even if a later one has equal bounds; the loop must iterate by
    // reference for that.
    if (fault && fault->kind == Fault::Kind::CorruptRange && &range == &ranges.front()) part[0] = static_cast<char>(~part[0]);
    reply.body += part;
  }
  reply.body += "\r\n--" + boundary + "--\r\n";
  return reply;
}

}  // namespace

// The folder has to exist before the database inside it is opened. No port is bound here, so a
// failure leaves no listener behind.
Result<std::unique_ptr<Service>> Service::create(ServiceOptions options, TlsFiles tls, Signer signer) {
  std::error_code ec;
  fs::create_directories(options.dataDir, ec);
  if (ec) return fail("cannot create " + options.dataDir.string() + ": " + ec.message());
  auto store = Store::open(options.dataDir / "service.db");
  if (!store) return fail(store.error());
  return std::unique_ptr<Service>(
      new Service(std::move(options), std::move(tls), std::move(signer), std::move(*store)));
}

// accounts_ and releases_ are built from store_ and options_, and members are initialised in
// declaration order, so the class must declare those two first. Their initialisers read options_
// because the options parameter has already been moved from.
Service::Service(ServiceOptions options, TlsFiles tls, Signer signer, std::unique_ptr<Store> store)
    : options_(std::move(options)),
      tls_(std::move(tls)),
      signer_(std::move(signer)),
      store_(std::move(store)),
      accounts_(*store_, options_.maxFailedLogins),
      releases_(options_.dataDir) {}

// Only joins and doesn't tell the servers to stop, so stop() has to be called first; otherwise
// this waits for as long as a listener runs.
Service::~Service() {
  if (httpsThread_.joinable()) httpsThread_.join();
  if (httpThread_.joinable()) httpThread_.join();
}

// The order matters: TLS setup, then routes, then both binds, then the threads. Binding before any
// thread starts lets a taken port be returned as an error with nothing running yet.
Status Service::start() {
  const TlsFiles& tls = tls_;
  std::atomic<std::int64_t>* counter = &tlsHandshakes_;
  https_ = std::make_unique<httplib::SSLServer>([&tls, counter](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    // Every connection makes a full handshake, so that a client's connection reuse shows in the count.
    SSL_CTX_set_session_cache_mode(&ctx, SSL_SESS_CACHE_OFF);
    // Resumption has several routes to close: the cache mode above covers session IDs, this option
    // covers TLS 1.2 tickets, and the zero ticket count covers TLS 1.3, where the option alone
    // would still allow stateful tickets.
    SSL_CTX_set_options(&ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(&ctx, 0);
    // The context holds a bare pointer to this service's counter, so the service must outlive its
    // connections.
    SSL_CTX_set_ex_data(&ctx, handshakeCounterIndex(), counter);
    SSL_CTX_set_info_callback(&ctx, countHandshakes);
    return SSL_CTX_use_certificate_chain_file(&ctx, tls.chainPem.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, tls.leafKey.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1;
  });
  // A false result from the setup callback surfaces here. It covers an unreadable certificate
  // chain, an unreadable key, and a key that does not match the certificate.
  if (!https_->is_valid()) return fail("cannot set up TLS with " + tls_.chainPem.string());
  http_ = std::make_unique<httplib::Server>();

  for (auto [server, listener] : {std::pair<httplib::Server*, const char*>{https_.get(), "https"},
                                  std::pair<httplib::Server*, const char*>{http_.get(), "http"}}) {
    // A worker stays with its connection while that is kept alive, so 32 bounds the connections
    // served at once on each listener. A handler sleeping in a stall fault also holds its worker.
    // The server takes ownership of the pool.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // An answer goes out as a header write and a body write; with Nagle's algorithm on, the body would wait
    // for the client's delayed acknowledgement of the header (40 ms on Linux) on every request.
    server->set_tcp_nodelay(true);
    // One service a port. The library's default socket options ask for SO_REUSEPORT, with which a second
    // service binds the same port and takes part of the first's connections, with its own keys and files.
    server->set_socket_options([](socket_t sock) {
      // SO_REUSEADDR lets a restarted service bind its port again while old connections are still
      // in TIME_WAIT.
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server->set_keep_alive_max_count(1000);
    server->set_keep_alive_timeout(10);
    // 64 MiB, counted over the request body. This also caps the executable that can be sent to
    // /admin/launcher.
    server->set_payload_max_length(64 * 1024 * 1024);
    server->set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return preRouting(req, res); });
    server->Options(".*", [](const httplib::Request&, httplib::Response&) {});
    installRoutes(*server, listener);
  }
  installAdmin(*http_);

  auto bind = [](httplib::Server& server, int port, const char* what) -> Result<int> {
    // Port 0 asks the system for a free port and returns its number, while a fixed port is
    // returned as given. Both kinds of failure end up as -1, so one test covers them.
    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) return fail(std::string("cannot listen for ") + what + " on 127.0.0.1:" + std::to_string(port));
    return bound;
  };
  auto httpsPort = bind(*https_, options_.httpsPort, "HTTPS");
  if (!httpsPort) return fail(httpsPort.error());
  auto httpPort = bind(*http_, options_.httpPort, "HTTP");
  if (!httpPort) return fail(httpPort.error());
  // Stored before the threads start, so handlers such as the launcher publisher can read the port
  // without a lock.
  httpsPort_ = *httpsPort;
  httpPort_ = *httpPort;
  httpsThread_ = std::thread([this] { https_->listen_after_bind(); });
  httpThread_ = std::thread([this] { http_->listen_after_bind(); });
  return {};
}

bool Service::stop(std::chrono::milliseconds grace) {
  // Comes first so that handlers waiting in a stall fault wake up and leave their workers;
  // otherwise the joins below could wait out the whole stall.
  faults_.stopSleeping();
  // Idle keep-alive connections only notice the stop at their next poll; waiting is bounded by `grace`.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The joins have no timeout of their own, so they run on a helper thread while this one watches
  // the clock. The flag is held by shared_ptr because a detached helper may set it after stop()
  // has returned.
  std::thread stopper([this, finished] {
    https_->stop();
    http_->stop();
    if (httpsThread_.joinable()) httpsThread_.join();
    if (httpThread_.joinable()) httpThread_.join();
    *finished = true;
  });
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!*finished && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // After a false return the helper is still using this object and its servers, so the caller must
  // not destroy the service at that point.
  if (!*finished) {
    stopper.detach();
    return false;
  }
  stopper.join();
  return true;
}

bool Service::originAllowed(const std::string& origin) const {
  if (origin == kShellOrigin) return true;
  if (std::find(options_.corsOrigins.begin(), options_.corsOrigins.end(), origin) != options_.corsOrigins.end())
    return true;
  // Pages served from this machine (the page tests serve the page tree from a loopback port).
  for (const char* prefix : {"http://127.0.0.1", "http://localhost"}) {
    std::string_view rest = std::string_view(origin).substr(0, std::string_view(prefix).size()) == prefix
                                ? std::string_view(origin).substr(std::string_view(prefix).size())
                                : std::string_view("x");
    if (rest.empty() ||
        (rest[0] == ':' && rest.size() > 1 && rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos))
      return true;
  }
  return false;
}

httplib::Server::HandlerResponse Service::preRouting(const httplib::Request& req, httplib::Response& res) {
  // The library applies a Range header to every answer by itself, and gets it wrong past the end of
  // the body; the archive endpoint answers ranges on its own, so the library must not see them.
  const_cast<httplib::Request&>(req).ranges.clear();

  std::string origin = req.get_header_value("Origin");
  // An origin that isn't allowed does not stop a GET or POST here. The request runs, but without
  // the allow header a browser keeps the answer from the page.
  bool allowed = !origin.empty() && originAllowed(origin);
  if (allowed) {
    res.set_header("Access-Control-Allow-Origin", origin);
    // The allowed origin is echoed back, so the answer depends on who asked; Vary keeps a cache
    // from giving it to another origin.
    res.set_header("Vary", "Origin");
  }
  // Preflights are answered before routing, so they do not appear in the request log and do not
  // use up a fault meant for the real request.
  if (req.method == "OPTIONS") {
    if (allowed) {
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization, Accept");
      res.set_header("Access-Control-Max-Age", "600");
    } else {
      res.status = 403;
    }
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void Service::logRequest(const httplib::Request& req, const char* listener, const char* endpoint) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    // The token is a secret: the log says whose it was, never what it was.
    if (strcasecmp(name.c_str(), "Authorization") == 0) continue;
    headers[name] = value;
  }
  json entry{{"listener", listener},
             {"endpoint", endpoint},
             {"method", req.method},
             {"target", req.target},
             {"headers", headers}};
  // "signed_in_as" is absent when no token was sent, and empty when the token belongs to no
  // account or the lookup failed. The lookup is done before the log mutex is taken, so other
  // requests don't wait on it.
  if (req.has_header("Authorization")) {
    auto account = accounts_.signedIn(req.get_header_value("Authorization"));
    entry["signed_in_as"] = account && *account ? (*account)->login : "";
  }
  // Numbering and appending happen under one lock, so entries stand in the queue in "seq" order.
  std::lock_guard lock(logMutex_);
  entry["seq"] = ++requestSeq_;
  requestLog_.push_back(std::move(entry));
  // Once entry 10,001 is added, entry 1 goes. Numbering carries on, also after the log is cleared,
  // so a gap at the front shows that entries were dropped.
  if (requestLog_.size() > kRequestLogLimit) requestLog_.pop_front();
}

void Service::route(httplib::Server& server, const char* listener, const char* method, const std::string& pattern,
                    const char* endpoint, Handler handler) {
  // Logging comes before the fault is taken, so stalled and replaced requests are recorded too.
  // The lambda keeps the listener and endpoint pointers for the server's lifetime, so callers must
  // pass strings that live as long, such as literals.
  auto wrapped = [this, listener, endpoint, handler](const httplib::Request& req, httplib::Response& res) {
    logRequest(req, listener, endpoint);
    std::optional<Fault> fault =
        faults_.take(endpoint, std::string_view(endpoint) == "files" ? pathQuery(req).value_or("") : "");
    // A stall with negative bytes waits here, before anything is answered. If sleep() returns
    // false the handler returns with the response unfilled. A stall with bytes >= 0 goes on to the
    // handler and is left to deliver().
    if (fault && fault->kind == Fault::Kind::Stall && fault->bytes < 0) {
      if (!faults_.sleep(std::chrono::seconds(fault->seconds))) return;
    }
    std::optional<Reply> replaced = fault ? faultReply(*fault) : std::nullopt;
    // When the fault supplies the reply, the handler isn't run at all, so a replaced login or
    // error report changes nothing in the store. The fault is also passed on for effects applied
    // while sending.
    deliver(res, replaced ? std::move(*replaced) : handler(req, fault), fault, faults_);
  };
  if (std::string_view(method) == "GET")
    server.Get(pattern, wrapped);
  else
    server.Post(pattern, wrapped);
}

void Service::installRoutes(httplib::Server& server, const char* listener) {
  // These two helpers adapt Accounts members to the handler signature: one passes the
  // Authorization header, the other the request body. They ignore the fault, so only what route()
  // and deliver() do with it affects these endpoints.
  auto account = [this](auto call) {
    return [this, call](const httplib::Request& req, const std::optional<Fault>&) {
      return jsonReply((accounts_.*call)(req.get_header_value("Authorization")));
    };
  };
  auto credentials = [this](auto call) {
    return [this, call](const httplib::Request& req, const std::optional<Fault>&) {
      return jsonReply((accounts_.*call)(req.body));
    };
  };
  route(server, listener, "GET", endpoints::kClientManifest, "manifest",
        [this, listener](const httplib::Request& req, const std::optional<Fault>& fault) {
          return manifest(req, listener, fault);
        });
  // The endpoint name is more than a label: route() compares it with "files" to decide whether to
  // read the path, so the two must change together.
  route(server, listener, "GET", endpoints::kClientFiles, "files",
        [this](const httplib::Request& req, const std::optional<Fault>& fault) { return clientFile(req, fault); });
  // The capture group in the pattern becomes matches[1] in describingFile(). Uppercase hex does
  // not match, so such a request finds no route.
  route(server, listener, "GET", std::string(endpoints::kChunkIndex) + kDigestPattern, "chunk_index",
        [this](const httplib::Request& req, const std::optional<Fault>& fault) {
          return describingFile(req, fault, &Release::chunkIndexPath, "Индекс блоков не найден");
        });
  route(server, listener, "GET", std::string(endpoints::kBlockSums) + kDigestPattern, "block_sums",
        [this](const httplib::Request& req, const std::optional<Fault>& fault) {
          return describingFile(req, fault, &Release::blockSumsPath, "Суммы блоков не найдены");
        });
  route(server, listener, "GET", kArchivePath, "archive",
        [this](const httplib::Request& req, const std::optional<Fault>& fault) { return archive(req, fault); });
  route(server, listener, "GET", endpoints::kLauncherVersion, "launcher_version",
        [this, listener](const httplib::Request& req, const std::optional<Fault>& fault) {
          return launcherVersion(req, listener, fault);
        });
  route(server, listener, "GET", kLauncherPath, "launcher_download",
        [this](const httplib::Request&, const std::optional<Fault>&) { return launcherDownload(); });
  route(server, listener, "POST", endpoints::kLogin, "login", credentials(&Accounts::login));
  route(server, listener, "POST", endpoints::kRegister, "register", credentials(&Accounts::registerAccount));
  route(server, listener, "GET", endpoints::kMe, "me", account(&Accounts::me));
  route(server, listener, "POST", endpoints::kLogout, "logout", account(&Accounts::logout));
  route(server, listener, "GET", std::string(endpoints::kPlayerStats) + "(.+)", "player_stats",
        [this](const httplib::Request& req, const std::optional<Fault>&) { return playerStats(req); });
  route(server, listener, "GET", endpoints::kPatchNotes, "patch_notes",
        [this](const httplib::Request&, const std::optional<Fault>&) { return patchNotes(); });
  route(server, listener, "POST", endpoints::kErrorReport, "error_report",
        [this, listener](const httplib::Request& req, const std::optional<Fault>&) {
          return errorReport(req, listener);
        });
}

Reply Service::manifest(const httplib::Request& req, const char* listener, const std::optional<Fault>& fault) {
  // releases_.current() has two layers: a failed result means the release could not be read and
  // gives a 500, while an empty one means nothing is published and gives a 404. The other release
  // handlers follow the same split.
  auto release = releases_.current();
  if (!release) return jsonReply(500, {{"error", kInternalError}});
  if (!*release) return jsonReply(404, {{"error", "Клиент ещё не опубликован"}});
  // A copy, so the faults below can alter digests and signatures without touching the release that
  // other requests use.
  ClientManifest served = (*release)->manifest;
  if (served.ArchiveURL.empty()) served.ArchiveURL = baseUrl(req, listener) + kArchivePath;

  if (fault && fault->kind == Fault::Kind::WrongDigest) {
    // A digest that belongs to other content, signed like a real one: the launcher can only find out
    // by hashing what it downloads.
    if (served.Files)
      for (ClientFileInfo& file : *served.Files)
        if (fault->path.empty() || fault->path == file.Path) file.SHA256 = sha256Hex("wrong:" + file.SHA256);
    // A fault aimed at one path leaves the archive digest correct; only a fault without a path
    // spoils that as well. Signing has to follow the changes, so that the signature matches the
    // altered digests.
    if (fault->path.empty()) served.ArchiveSHA256 = sha256Hex("wrong:" + served.ArchiveSHA256);
    if (!signManifest(served, signer_)) return jsonReply(500, {{"error", kInternalError}});
  } else if (fault && fault->kind == Fault::Kind::NoSignature) {
    served.Signature.clear();
  } else if (fault && fault->kind == Fault::Kind::BadSignature) {
    // One extra space is signed, which gives a well-formed signature from the right key over
    // different bytes. The client's check must therefore fail at verification and not while
    // parsing.
    auto other = signer_.signHex(manifestSignedBytes(served) + " ");
    if (!other) return jsonReply(500, {{"error", kInternalError}});
    served.Signature = *other;
  }
  Reply reply;
  reply.body = manifestDocument(served);
  return reply;
}

Reply Service::clientFile(const httplib::Request& req, const std::optional<Fault>& fault) {
  auto path = pathQuery(req);
  if (!path) return jsonReply(400, {{"error", "Не указан путь файла"}});
  auto release = releases_.current();
  if (!release) return jsonReply(500, {{"error", kInternalError}});
  if (!*release) return jsonReply(404, {{"error", "Клиент ещё не опубликован"}});
  // The size passed on below comes from the manifest entry and not from the disk, so ranges are
  // worked out against the length the client was told.
  auto found = (*release)->byPath.find(*path);
  if (found == (*release)->byPath.end()) return jsonReply(404, {{"error", "Файл не найден"}});
  // Only listed paths are served, so no query can reach outside the release.
  return rangedFileReply((*release)->filePath(found->second), found->second.Size, req.get_header_value("Range"), fault);
}

// The member pointer picks which of the release's path functions turns the digest into a file, so
// chunk indexes and block sums share this code and differ only in the not-found text.
Reply Service::describingFile(const httplib::Request& req, const std::optional<Fault>& fault,
                              std::filesystem::path (Release::*where)(const std::string&) const,
                              const char* missing) {
  auto release = releases_.current();
  if (!release) return jsonReply(500, {{"error", kInternalError}});
  if (!*release) return jsonReply(404, {{"error", "Клиент ещё не опубликован"}});
  // The pattern lets only 64 hex digits through, so the name can't leave its folder.
  fs::path path = ((**release).*where)(req.matches[1].str());
  std::error_code ec;
  auto size = static_cast<std::int64_t>(fs::file_size(path, ec));
  if (ec) return jsonReply(404, {{"error", missing}});
  return rangedFileReply(path, size, req.get_header_value("Range"), fault);
}

Reply Service::archive(const httplib::Request& req, const std::optional<Fault>& fault) {
  auto release = releases_.current();
  if (!release) return jsonReply(500, {{"error", kInternalError}});
  if (!*release) return jsonReply(404, {{"error", "Клиент ещё не опубликован"}});
  fs::path path = (*release)->archivePath();
  std::error_code ec;
  auto size = static_cast<std::int64_t>(fs::file_size(path, ec));
  // Unlike a missing index file, which is a 404, an archive that can't be measured while a release
  // is current counts as a server failure.
  if (ec) return jsonReply(500, {{"error", kInternalError}});

  Reply reply = fileReply(path, size, "application/zip");
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  bool ignoreRange = fault && fault->kind == Fault::Kind::IgnoreRange;
  auto range = ignoreRange ? std::nullopt : parseRange(req.get_header_value("Range"), size);
  if (!range) return reply;
  // Tested before the shift, so a request past the end still gets its 416 and a shift fault can't
  // turn it into a valid range.
  if (range->first > range->last) return unsatisfiableRange(size);
  // For a 1,000,000-byte archive, "bytes=1000-" with a shift of 200 becomes 800 to 999,999, which
  // is 999,200 bytes.
  if (fault && fault->kind == Fault::Kind::ShiftRange) range = shiftedRange(*range, fault->bytes);
  reply.status = 206;
  reply.file->offset = range->first;
  reply.file->length = range->last - range->first + 1;
  reply.headers.emplace_back("Content-Range", contentRange(*range, size));
  return reply;
}

// The published version document. Before anything is published, one made on the spot for the service's
// launcher version and whatever executable it holds, signed with serial 0, so any published one outranks it.
Reply Service::launcherVersion(const httplib::Request& req, const char* listener, const std::optional<Fault>& fault) {
  auto published = publishedLauncher(options_.dataDir);
  if (!published) return jsonReply(500, {{"error", kInternalError}});
  LauncherVersionResponse served;
  if (*published) {
    served = **published;
  } else {
    std::error_code ec;
    auto size = fs::file_size(launcherFile(), ec);
    served.Version = options_.launcherVersion;
    served.DownloadURL = baseUrl(req, listener) + kLauncherPath;
    // No build yet: an empty checksum names none, where the digest of empty content would name an
    // empty build that the download route does not have.
    served.Checksum = ec ? "" : sha256File(launcherFile()).value_or("");
    served.Size = ec ? 0 : static_cast<std::int64_t>(size);
    if (!signLauncherVersion(served, signer_)) return jsonReply(500, {{"error", kInternalError}});
  }
  // Starts out as success and is changed only by faults that sign again, so the one check after
  // the chain covers them. NoSignature and BadSignature replace the signature directly and leave
  // it alone.
  Status signedAgain;
  if (fault && fault->kind == Fault::Kind::NoSignature) {
    served.Signature.clear();
  } else if (fault && fault->kind == Fault::Kind::BadSignature) {
    auto other = signer_.signHex(launcherVersionSignedBytes(served) + " ");
    if (!other) return jsonReply(500, {{"error", kInternalError}});
    served.Signature = *other;
  } else if (fault && fault->kind == Fault::Kind::OtherKey) {
    // The document stays correct and the signature is valid, but it comes from a second key in its
    // own folder, so a client that checks against the service's key must refuse it.
    auto other = Signer::loadOrCreate(options_.dataDir / "other-key");
    signedAgain = other ? signLauncherVersion(served, *other) : Status(fail(other.error()));
  } else if (fault && fault->kind == Fault::Kind::OldSerial) {
    // Lowering 5 to 4 and signing again gives a properly signed but older document, so only a
    // client that remembers the highest serial it has seen can notice.
    served.Serial -= 1;
    signedAgain = signLauncherVersion(served, signer_);
  } else if (fault && fault->kind == Fault::Kind::Undersized) {
    // The size is one byte less than the published value, under a valid signature, so the mismatch
    // appears only against the download itself.
    served.Size -= 1;
    signedAgain = signLauncherVersion(served, signer_);
  }
  if (!signedAgain) return jsonReply(500, {{"error", kInternalError}});
  Reply reply;
  reply.body = launcherVersionDocument(served);
  return reply;
}

Reply Service::launcherDownload() {
  std::error_code ec;
  auto size = static_cast<std::int64_t>(fs::file_size(launcherFile(), ec));
  if (ec) return jsonReply(404, {{"error", "Сборка лаунчера не загружена"}});
  return fileReply(launcherFile(), size, "application/octet-stream");
}

Reply Service::playerStats(const httplib::Request& req) {
  auto account = accounts_.signedIn(req.get_header_value("Authorization"));
  if (!account) return jsonReply(500, {{"error", kInternalError}});
  if (!*account) return jsonReply(401, {{"error", "Требуется вход в аккаунт"}});
  // The stored text is the JSON that /admin/player-stats wrote, so it is sent back without being
  // parsed again.
  auto stats = store_->playerStats(req.matches[1].str());
  if (!stats) return jsonReply(500, {{"error", kInternalError}});
  if (!*stats) return jsonReply(404, {{"error", "Персонаж не найден"}});
  Reply reply;
  reply.body = **stats;
  return reply;
}

Reply Service::patchNotes() {
  auto stored = store_->setting("patch_notes");
  if (!stored) return jsonReply(500, {{"error", kInternalError}});
  Reply reply;
  // The test is for presence, not content, so a stored "[]" or "null" is served as it is and does
  // not bring the defaults back.
  reply.body = *stored ? **stored : defaultPatchNotes().dump();
  return reply;
}

Reply Service::errorReport(const httplib::Request& req, const char* listener) {
  // With exceptions turned off, bad JSON gives a discarded value, which becomes a 400. The parsed
  // value serves only as a check; the report keeps the body exactly as sent.
  auto parsed = json::parse(req.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return jsonReply(400, {{"error", "Отчёт об ошибке должен быть JSON-объектом"}});
  ErrorReport report;
  report.receivedAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  report.listener = listener;
  report.userAgent = req.get_header_value("User-Agent");
  report.contentType = req.get_header_value("Content-Type");
  // Kept apart from the login so that a report with an unknown token can be told from one with no
  // token. The token itself is not stored, and a failed lookup doesn't stop the report from being
  // saved.
  report.hadAuthorization = req.has_header("Authorization");
  if (report.hadAuthorization) {
    auto account = accounts_.signedIn(req.get_header_value("Authorization"));
    if (account && *account) report.signedInAs = (*account)->login;
  }
  report.body = req.body;
  if (!store_->addErrorReport(report)) return jsonReply(500, {{"error", kInternalError}});
  return jsonReply(200, {{"ok", true}});
}

void Service::installAdmin(httplib::Server& plain) {
  // Only on the plain listener, and only for this machine: anyone who can reach it can break the service.
  struct LoopbackOnly {
    httplib::Server& server;
    using Handler = httplib::Server::Handler;
    // Wraps the handler so that the peer address is checked on each request before the handler
    // runs. The wrapper object below is named "server", so the registrations that follow pass
    // through this guard; registering on "plain" directly would bypass it.
    static Handler guard(Handler handler) {
      return [handler](const httplib::Request& req, httplib::Response& res) {
        if (!isLoopback(req.remote_addr)) {
          res.status = 403;
          res.set_content(json{{"error", "Доступ запрещён"}}.dump(), "application/json; charset=utf-8");
          return;
        }
        handler(req, res);
      };
    }
    void Get(const char* path, Handler h) { server.Get(path, guard(std::move(h))); }
    void Post(const char* path, Handler h) { server.Post(path, guard(std::move(h))); }
    void Put(const char* path, Handler h) { server.Put(path, guard(std::move(h))); }
    void Delete(const char* path, Handler h) { server.Delete(path, guard(std::move(h))); }
  } server{plain};
  // These helpers are locals, and the routes outlive this function, so the handlers capture them
  // by value.
  auto reply = [](httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
  };
  auto ok = [reply](httplib::Response& res, const Status& status) {
    if (status)
      reply(res, 200, {{"ok", true}});
    else
      reply(res, 400, {{"error", status.error().text()}});
  };
  // Bad JSON yields a discarded value and no exception. Such a value is not an object, so the
  // is_object() tests below reject it along with wrong types.
  auto body = [](const httplib::Request& req) { return json::parse(req.body, nullptr, false); };

  // Admin routes are registered without route(), so they are not logged and no fault can hit them;
  // a test can always clear a fault it has set.
  server.Post("/admin/faults", [this, ok, body](const httplib::Request& req, httplib::Response& res) {
    ok(res, faults_.add(body(req)));
  });
  server.Get("/admin/faults",
             [this, reply](const httplib::Request&, httplib::Response& res) { reply(res, 200, faults_.list()); });
  server.Delete("/admin/faults", [this, ok](const httplib::Request&, httplib::Response& res) {
    faults_.clear();
    ok(res, {});
  });

  server.Get("/admin/requests", [this, reply](const httplib::Request&, httplib::Response& res) {
    // The lock is held while the queue is turned into JSON, since worker threads append to it and
    // drop entries from it.
    std::lock_guard lock(logMutex_);
    reply(res, 200, json(requestLog_));
  });
  server.Delete("/admin/requests", [this, ok](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(logMutex_);
    requestLog_.clear();
    ok(res, {});
  });
  server.Get("/admin/stats", [this, reply](const httplib::Request&, httplib::Response& res) {
    // Tests compare two readings: three requests over one kept connection add 1, while three
    // separate connections add 3.
    reply(res, 200, {{"tls_handshakes", tlsHandshakes_.load()}});
  });

  server.Get("/admin/error-reports", [this, reply](const httplib::Request&, httplib::Response& res) {
    auto reports = store_->errorReports();
    if (!reports) return reply(res, 500, {{"error", reports.error().text()}});
    json out = json::array();
    for (const ErrorReport& r : *reports)
      out.push_back({{"id", r.id},
                     {"received_at", r.receivedAt},
                     {"listener", r.listener},
                     {"user_agent", r.userAgent},
                     {"content_type", r.contentType},
                     {"signed_in_as", r.signedInAs},
                     {"had_authorization", r.hadAuthorization},
                     {"body", r.body}});
    reply(res, 200, out);
  });
  server.Delete("/admin/error-reports",
                [this, ok](const httplib::Request&, httplib::Response& res) { ok(res, store_->clearErrorReports()); });

  server.Post("/admin/rp-name", [this, reply, body](const httplib::Request& req, httplib::Response& res) {
    json request = body(req);
    // The null default makes a missing member fail is_string() just like one of the wrong type, so
    // both get the same 400 and the get calls below can't throw.
    if (!request.is_object() || !request.value("login", json()).is_string() ||
        !request.value("rp_name", json()).is_string())
      return reply(res, 400, {{"error", "need {\"login\": .., \"rp_name\": ..}"}});
    auto changed = store_->setRpName(request["login"].get<std::string>(), request["rp_name"].get<std::string>());
    if (!changed) return reply(res, 500, {{"error", changed.error().text()}});
    // A store failure is a 500, while a false value means that no account has this login and gives
    // a 404.
    if (!*changed) return reply(res, 404, {{"error", "no such account"}});
    reply(res, 200, {{"ok", true}});
  });
  server.Post("/admin/player-stats", [this, reply, ok, body](const httplib::Request& req, httplib::Response& res) {
    json request = body(req);
    if (!request.is_object() || !request.value("rp_name", json()).is_string() ||
        !request.value("stats", json()).is_object())
      return reply(res, 400, {{"error", "need {\"rp_name\": .., \"stats\": {..}}"}});
    ok(res, store_->setPlayerStats(request["rp_name"].get<std::string>(), request["stats"].dump()));
  });
  // Any JSON value, so tests can also serve an empty list or something that is not a list.
  server.Put("/admin/patch-notes", [this, reply, ok, body](const httplib::Request& req, httplib::Response& res) {
    // Parsing only proves that the body is JSON. The original text is stored, so patchNotes()
    // returns the same bytes, spacing included.
    if (body(req).is_discarded()) return reply(res, 400, {{"error", "not JSON"}});
    ok(res, store_->setSetting("patch_notes", req.body));
  });
  server.Delete("/admin/patch-notes", [this, ok](const httplib::Request&, httplib::Response& res) {
    // With the setting gone, patchNotes() falls back to the built-in notes.
    ok(res, store_->removeSetting("patch_notes"));
  });
  // Publishes a launcher build: ?version=V, and the executable as the body (an empty body keeps the
  // executable there is), named by this service's HTTPS address in a signed version document.
  server.Put("/admin/launcher", [this, reply](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("version")) return reply(res, 400, {{"error", "need ?version="}});
    // Uses the port really bound, which matters when the options asked for port 0. The address is
    // fixed at publishing, unlike the unpublished document's URL, which follows each request's
    // Host header.
    std::string url = "https://127.0.0.1:" + std::to_string(httpsPort_) + kLauncherPath;
    auto published = publishLauncher(options_.dataDir, req.body, req.get_param_value("version"), url, signer_);
    if (!published) return reply(res, 500, {{"error", published.error().text()}});
    reply(res, 200, {{"serial", published->Serial}, {"version", published->Version}});
  });
}

}  // namespace varnok::devservice

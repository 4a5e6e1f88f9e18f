#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "integration/tls_test_server.h"
#include "service/http_client.h"
#include "service/pin_check.h"

namespace varnok {
namespace {

using testing::TestCert;
using testing::TestPki;
using testing::TlsTestServer;

// The ending of the error when a chain passes normal verification but none of its keys is pinned.
// The tests compare it after the prefix `Get "<url>": `, so changing the client's wording means
// changing it here.
const std::string kPinRefused = "сертификат не прошёл SSL pinning";

// The size test must come first: the sizes are unsigned, so with a shorter text the subtraction
// would wrap and compare would throw std::out_of_range. A two-letter text with a five-letter tail
// simply gives false.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Created once for the whole suite, so the pins a test reads are those of the very certificates
  // its servers present.
  static void SetUpTestSuite() { pki = new TestPki(); }
  static void TearDownTestSuite() { delete pki; }

  // Adds the test root to the trusted ones, so a well-formed chain passes normal verification and
  // the outcome depends on the pins alone.
  static HttpClientOptions trusting(std::vector<std::string> pins) {
    return {.pinnedKeyHashes = std::move(pins), .extraRootCertPem = pki->root.pem};
  }
  // The handler runs long after this function has returned, so it captures the body by value; a
  // reference to the default argument would dangle.
  static void serveOk(TlsTestServer& server, const std::string& body = "ok") {
    server.http().Get("/ok",
                      [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
  }
  // Leaves the deadline at its default. Tests that need one, or that stream, fill in an
  // HttpRequest themselves.
  static Result<HttpResponse> get(HttpClient& client, const std::string& url, HttpHeaders headers = {}) {
    HttpRequest request;
    request.url = url;
    request.headers = std::move(headers);
    return client.fetch(std::move(request));
  }

  static TestPki* pki;
};
TestPki* HttpClientTest::pki = nullptr;

// The server sends the leaf and the intermediate. One matching key anywhere among them is enough,
// and the position in the pin list does not matter.
TEST_F(HttpClientTest, PinListDecidesOverTheCertificatesTheServerSent) {
  TlsTestServer server(pki->leaf, pki->intermediate);
  serveOk(server);
  server.start();

  struct Case {
    const char* what;
    std::vector<std::string> pins;
    bool accepted;
  };
  // An empty list accepts the chain. The root's pin does not help although the chain ends at that
  // root, because only certificates the server sent are compared.
  const Case cases[] = {
      {"leaf pinned", {pki->leaf.pin}, true},
      {"intermediate pinned", {pki->intermediate.pin}, true},
      {"one of several entries matches", {pki->otherLeaf.pin, pki->intermediate.pin}, true},
      {"empty list", {}, true},
      {"no entry matches", {pki->otherLeaf.pin}, false},
      {"root pinned but never sent by the server", {pki->root.pin}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The pins are part of the options given to the constructor, so each case needs a client of
    // its own.
    HttpClient client(trusting(c.pins));
    auto response = get(client, server.base() + "/ok");
    if (c.accepted) {
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "ok");
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().text(), "Get \"" + server.base() + "/ok\": " + kPinRefused);
    }
  }
}

TEST_F(HttpClientTest, NormalVerificationComesFirstAndRefusesAPinnedKey) {
  // Whether or not the server's keys are pinned, a chain that fails normal verification fails with the TLS
  // library's error: an operator reading the error must not go looking for a pinning problem.
  struct Case {
    const char* what;
    // A reference is enough: the certificates belong to the suite's TestPki, which outlives every
    // case.
    const TestCert& leaf;
    bool trustRoot;
    bool pinned;
  };
  // The cases come in pairs with the same fault, once with the server's keys pinned and once not.
  // The pinned half shows that a pin cannot excuse a bad chain, the other half that the pin
  // message does not hide the real cause.
  const Case cases[] = {
      {"expired leaf", pki->expiredLeaf, true, true},
      {"expired leaf, key not pinned", pki->expiredLeaf, true, false},
      {"leaf for another host", pki->wrongHostLeaf, true, true},
      {"leaf for another host, key not pinned", pki->wrongHostLeaf, true, false},
      {"root not trusted", pki->leaf, false, true},
      {"root not trusted, key not pinned", pki->leaf, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsTestServer server(c.leaf, pki->intermediate);
    serveOk(server);
    server.start();
    // The pinned list names both certificates sent, so a pin check on its own would accept. The
    // other list names a foreign key, so a pin check done too early would show up as the pinning
    // message.
    HttpClientOptions options = trusting(c.pinned ? std::vector<std::string>{c.leaf.pin, pki->intermediate.pin}
                                                  : std::vector<std::string>{pki->otherLeaf.pin});
    // Takes the test root away again, which leaves an otherwise valid chain without a trusted end.
    if (!c.trustRoot) options.extraRootCertPem.clear();
    HttpClient client(options);
    auto response = get(client, server.base() + "/ok");
    ASSERT_FALSE(response);
    // Only the prefix and the absence of the pinning text are checked, since the words between
    // them belong to the TLS library.
    EXPECT_TRUE(response.error().text().starts_with("Get \"" + server.base() + "/ok\": ")) << response.error().text();
    EXPECT_FALSE(endsWith(response.error().text(), kPinRefused)) << response.error().text();
  }
}

// Both servers share the intermediate and differ in the leaf. The test therefore pins leaves: with
// the intermediate pinned, both servers would be accepted and the refusal could not be seen.
TEST_F(HttpClientTest, RedirectTargetsArePinnedAndStampedToo) {
  TlsTestServer other(pki->otherLeaf, pki->intermediate);
  std::vector<std::string> agents;
  // Guards `agents`, which the handlers of two servers append to on server threads. The test
  // itself touches the list only between requests.
  std::mutex mutex;
  other.http().Get("/target", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    agents.push_back(req.get_header_value("User-Agent"));
    res.set_content("moved here", "text/plain");
  });
  other.start();
  TlsTestServer first(pki->leaf, pki->intermediate);
  first.http().Get("/go", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    agents.push_back(req.get_header_value("User-Agent"));
    res.set_redirect(other.base() + "/target", 302);
  });
  first.start();

  HttpClient pinsFirstOnly(trusting({pki->leaf.pin}));
  auto refused = get(pinsFirstOnly, first.base() + "/go");
  ASSERT_FALSE(refused);
  // The error names the redirect's target and not the address asked for, so the reader sees which
  // host was refused.
  EXPECT_EQ(refused.error().text(), "Get \"" + other.base() + "/target\": " + kPinRefused);

  // The refused attempt had already reached /go and left one entry. Without clearing, the
  // comparison at the end would find three entries instead of two.
  agents.clear();
  HttpClient pinsBoth(trusting({pki->leaf.pin, pki->otherLeaf.pin}));
  auto followed = get(pinsBoth, first.base() + "/go", {{"User-Agent", "Mozilla/5.0"}});
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");
  // One entry per hop. The caller's own User-Agent is replaced on the first request and again on
  // the redirected one.
  EXPECT_EQ(agents, (std::vector<std::string>{"VarnokLauncher", "VarnokLauncher"}));
}

TEST_F(HttpClientTest, RedirectsStopAfterTen) {
  TlsTestServer server(pki->leaf, pki->intermediate);
  // Atomic because the handler counts on a server thread while the test reads it on its own.
  std::atomic<int> hops{0};
  server.http().Get(R"(/loop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++hops;
    // Sends /loop/0 to /loop/1 and so on without end. The location has no scheme or host, so the
    // client has to resolve it against the current address.
    res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1), 302);
  });
  server.start();
  HttpClient client(trusting({pki->leaf.pin}));
  auto response = get(client, server.base() + "/loop/0");
  // The server answers /loop/0 to /loop/10. The redirect to /loop/11 is not followed, and the
  // caller gets an error rather than the last 302.
  ASSERT_FALSE(response);
  EXPECT_EQ(hops.load(), 11);  // the first request and ten redirects followed
}

// One client lives through three servers on the same port, which shows that a pin check belongs to
// a connection and not to an address seen before.
TEST_F(HttpClientTest, ConnectionsAreReusedAndEveryNewOneIsPinned) {
  HttpClient client(trusting({pki->leaf.pin}));
  // Kept outside the block, because the later servers must listen on the port the first one was
  // given.
  int port = 0;
  {
    TlsTestServer server(pki->leaf, pki->intermediate);
    serveOk(server);
    server.start();
    port = server.port();
    for (int i = 0; i < 50; ++i) {
      auto response = get(client, server.base() + "/ok");
      ASSERT_TRUE(response) << i << ": " << response.error().text();
    }
    // Fifty requests in a row share one connection. This holds only if the client gives the
    // connection back after each response.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(server.offeredProtocols().size(), 1u);  // one handshake
  }
  // The server went away with the client's idle connection; another one on the same port presents a
  // valid chain with a key that is not pinned, so the next connection must be refused.
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/ok";
  {
    TlsTestServer replaced(pki->otherLeaf, pki->intermediate, port);
    serveOk(replaced);
    replaced.start();
    auto response = get(client, url);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), "Get \"" + url + "\": " + kPinRefused);
  }
  // With the pinned key back on the port the same client succeeds, so neither the dead connection
  // nor the refusal sticks to it.
  TlsTestServer restored(pki->leaf, pki->intermediate, port);
  serveOk(restored);
  restored.start();
  auto response = get(client, url);
  EXPECT_TRUE(response) << response.error().text();
}

TEST_F(HttpClientTest, ThreadsShareOneClient) {
  TlsTestServer server(pki->leaf, pki->intermediate);
  serveOk(server, std::string(100'000, 'x'));
  server.start();
  HttpClient client(trusting({pki->intermediate.pin}));
  constexpr int kThreads = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto response = get(client, server.base() + "/ok");
        // The threads only count, and the verdict is left to the test's own thread. A failed
        // request or a body cut short leaves the total below 4 * 25 = 100.
        if (response && response->body.size() == 100'000) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * 25);
  // At most four requests are under way at once, so a client that reuses idle connections never
  // needs a fifth.
  EXPECT_LE(server.connections(), static_cast<std::size_t>(kThreads));
}

TEST_F(HttpClientTest, RequestHeadersOnTheWire) {
  TlsTestServer server(pki->leaf, pki->intermediate);
  server.http().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // Echoes four fields split by bars. A header that was not sent gives an empty field, so the
    // number of bars stays the same and a missing Accept-Encoding shows as "||".
    res.set_content(req.version + "|" + req.get_header_value("User-Agent") + "|" +
                        req.get_header_value("Accept-Encoding") + "|" + req.get_header_value("Authorization"),
                    "application/octet-stream");
  });
  server.start();
  HttpClient client(trusting({pki->leaf.pin}));

  struct Case {
    const char* what;
    HttpHeaders headers;
    std::string seen;
  };
  // Header names match in any case, as "user-agent" shows. For the range case the server cuts the
  // first five bytes, "HTTP/", so the body expected is "1.1|VarnokLauncher||".
  const Case cases[] = {
      {"plain request asks for gzip", {}, "HTTP/1.1|VarnokLauncher|gzip|"},
      {"caller's user agent replaced", {{"user-agent", "Mozilla/5.0"}}, "HTTP/1.1|VarnokLauncher|gzip|"},
      {"a range asks for no encoding", {{"Range", "bytes=5-"}}, "HTTP/1.1|VarnokLauncher||"},
      {"caller's encoding kept", {{"Accept-Encoding", "identity"}}, "HTTP/1.1|VarnokLauncher|identity|"},
      {"caller's headers pass", {{"Authorization", "Bearer t"}}, "HTTP/1.1|VarnokLauncher|gzip|Bearer t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = get(client, server.base() + "/echo", c.headers);
    ASSERT_TRUE(response) << response.error().text();
    // A range request gets the rest of the echo from byte 5 on.
    EXPECT_EQ(response->body, c.headers.empty() || c.headers[0].first != "Range" ? c.seen : c.seen.substr(5));
  }
  // One entry per handshake. Offering nothing but HTTP/1.1 means no server can choose HTTP/2.
  for (const auto& offered : server.offeredProtocols()) EXPECT_EQ(offered, "http/1.1");
}

// Who set Accept-Encoding decides. If the client added it, the caller gets plain text; if the
// caller did, the compressed bytes come back untouched and decoding is the caller's job.
TEST_F(HttpClientTest, GzipIsDecodedOnlyWhenTheClientAskedForIt) {
  TlsTestServer server(pki->leaf, pki->intermediate);
  // Equal letters compress very well, which the size comparison at the end relies on.
  const std::string text(20'000, 'a');
  serveOk(server, text);
  server.start();
  HttpClient client(trusting({pki->leaf.pin}));

  auto decoded = get(client, server.base() + "/ok");
  ASSERT_TRUE(decoded) << decoded.error().text();
  // The header still says gzip although the body is decoded, so a caller must not decode again on
  // the strength of it. The lookup ignores case.
  EXPECT_EQ(decoded->header("content-encoding"), "gzip");
  EXPECT_EQ(decoded->body, text);

  auto raw = get(client, server.base() + "/ok", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(raw->header("Content-Encoding"), "gzip");
  EXPECT_LT(raw->body.size(), text.size());  // handed over as sent
}

TEST_F(HttpClientTest, StreamHandsOverHeadThenBodyAndStopsOnTheHandlersError) {
  TlsTestServer server(pki->leaf, pki->intermediate);
  // Large enough to make a lost, repeated or misplaced piece show when the collected text is
  // compared.
  const std::string text(300'000, 'z');
  server.http().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_header("X-Part", "1");
    res.set_content(text, "application/octet-stream");
  });
  server.http().Get("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file", 302); });
  server.start();
  HttpClient client(trusting({pki->leaf.pin}));

  std::vector<long> heads;
  std::string received;
  BodyHandler collect{
      .onHead = [&](const HttpResponse& head) -> Status {
        heads.push_back(head.status);
        EXPECT_EQ(head.header("x-part"), "1");
        // The head must arrive before the first byte of the body, so that a handler can prepare
        // its target or refuse.
        EXPECT_TRUE(received.empty());
        return {};
      },
      .onData = [&](std::string_view data) -> Status {
        received.append(data);
        return {};
      },
  };
  HttpRequest request;
  request.url = server.base() + "/moved";
  // The request is passed without a move because two more calls below use it again.
  auto response = client.stream(request, collect);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 206);
  EXPECT_TRUE(response->body.empty());
  // Only the final answer's head is handed over; the 302 from /moved stays inside the client.
  EXPECT_EQ(heads, std::vector<long>{206});
  EXPECT_EQ(received, text);

  BodyHandler refuseBody{.onHead = [](const HttpResponse&) -> Status { return {}; },
                         .onData = [](std::string_view) -> Status { return fail("диск заполнен"); }};
  auto stopped = client.stream(request, refuseBody);
  ASSERT_FALSE(stopped);
  // The handler's own text comes back unchanged, without the `Get "<url>": ` prefix that the
  // client's errors carry.
  EXPECT_EQ(stopped.error().text(), "диск заполнен");

  // There is no data handler here, so a refusal at the head has to end the transfer before any
  // body is handed over.
  BodyHandler refuseHead{.onHead = [](const HttpResponse&) -> Status { return fail("не тот статус"); }, .onData = {}};
  auto refused = client.stream(request, refuseHead);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "не тот статус");
}

TEST_F(HttpClientTest, ASilentServerCannotHoldARequest) {
  TlsTestServer server(pki->leaf, pki->intermediate);
  server.http().Get("/silent", [&](const httplib::Request&, httplib::Response&) { server.stallUntilStopped(); });
  server.http().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    // One byte every 300 ms: slow, but never silent for a whole second.
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 8) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sink.write("t", 1);
      return true;
    });
  });
  server.start();

  struct Case {
    const char* what;
    std::chrono::seconds stall;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {
      {"stall limit", std::chrono::seconds(1), std::chrono::milliseconds(0)},
      {"caller's deadline", std::chrono::seconds(60), std::chrono::milliseconds(500)},
  };
  // Either client: the plain one (pinned), and the multiplexing one, whose request runs on its own thread.
  for (const auto& c : cases) {
    for (bool http2 : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (http2 ? ", multiplexing client" : ", plain client"));
      HttpClientOptions options = trusting(http2 ? std::vector<std::string>{} : std::vector{pki->leaf.pin});
      options.stallTimeout = c.stall;
      options.http2 = http2;
      HttpClient client(options);
      HttpRequest request;
      request.url = server.base() + "/silent";
      request.deadline = c.deadline;
      auto started = std::chrono::steady_clock::now();
      auto response = client.fetch(request);
      ASSERT_FALSE(response);
      EXPECT_TRUE(response.error().text().starts_with("Get \"" + request.url + "\": ")) << response.error().text();
      // Far beyond either limit, far below the server's silence (until the test ends).
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
  }

  HttpClientOptions options = trusting({pki->leaf.pin});
  options.stallTimeout = std::chrono::seconds(1);
  HttpClient client(options);
  auto slow = get(client, server.base() + "/trickle", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(slow->body, "tttttttt");
}

// A libcurl whose TLS library refuses the context callback (Schannel, GnuTLS, ...) would connect unpinned:
// every request fails instead.
TEST(PinCallback, WithoutItNoRequestIsSent) {
  struct Case {
    CURLcode functionSet, dataSet;
    bool allowed;
  };
  const Case cases[] = {{CURLE_OK, CURLE_OK, true},
                        {CURLE_NOT_BUILT_IN, CURLE_OK, false},
                        {CURLE_UNKNOWN_OPTION, CURLE_UNKNOWN_OPTION, false},
                        {CURLE_OK, CURLE_NOT_BUILT_IN, false}};
  for (const Case& c : cases) {
    auto allowed = requirePinCallback(c.functionSet, c.dataSet);
    EXPECT_EQ(allowed.has_value(), c.allowed) << c.functionSet << "/" << c.dataSet;
    if (!allowed) {
      EXPECT_TRUE(allowed.error().text().starts_with("проверка ключей сервера недоступна"));
    }
  }
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  // Letters, digits and "-._~" stay. A blank becomes %20 and not "+", and "/" is encoded too, so
  // the result is one value and not a whole path.
  EXPECT_EQ(percentEncode("MTA/a b&c+d=e~f_g.h-i"), "MTA%2Fa%20b%26c%2Bd%3De~f_g.h-i");
  // Encoding works on UTF-8 bytes: four Cyrillic letters of two bytes each give eight escapes.
  EXPECT_EQ(percentEncode("файл"), "%D1%84%D0%B0%D0%B9%D0%BB");
}

}  // namespace
}  // namespace varnok

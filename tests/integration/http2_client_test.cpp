// The content hosts' client against Debian's nginx: many callers' requests on one HTTP/2 connection, each
// caller's handlers on its own thread, and a handler's failure or slowness kept to its own request.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hosts/content_hosts.h"
#include "integration/static_server.h"
#include "service/http_client.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using testing::ServedRequest;
using testing::StaticServer;

// Bytes that tell one offset from another, so that a piece out of place or lost shows.
std::string patterned(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 4096);
  return bytes;
}

class Http2ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 24; ++i) {
      small.push_back(patterned(100 + i * 700, static_cast<char>('a' + i)));
      testing::writeFile(root / ("small-" + std::to_string(i)), small.back());
    }
    // Far more than the client, libcurl and the sockets hold for a caller that takes no bytes: a stream whose
    // handler stops is paused.
    testing::writeFile(root / "large-a", largeA);
    testing::writeFile(root / "large-b", largeB);
  }

  std::unique_ptr<StaticServer> serve(bool http2) {
    const fs::path tls = fs::path(DEVSERVICE_DATA_DIR) / "tls";
    return std::make_unique<StaticServer>(root.path(), tls / "chain.pem", tls / "leaf.key",
                                          testing::StaticServerOptions{.http2 = http2});
  }

  testing::TempDir root;
  std::vector<std::string> small;
  const std::string largeA = patterned(6 << 20, 'A');
  const std::string largeB = patterned(3 << 20, 'B');
};

std::set<std::string> connectionsOf(const std::vector<ServedRequest>& served) {
  std::set<std::string> connections;
  for (const ServedRequest& request : served) connections.insert(request.connection);
  return connections;
}

TEST_F(Http2ClientTest, ManyCallersShareOneConnectionWhereTheHostOffersHttp2) {
  struct Case {
    const char* what;
    bool http2;
    int version;
    const char* protocol;
  };
  const Case cases[] = {
      {"HTTP/2 offered", true, 2, "HTTP/2.0"},
      {"HTTP/1.1 only", false, 1, "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto nginx = serve(c.http2);
    ASSERT_TRUE(nginx->ok()) << nginx->error();
    auto client = createContentHostClient();

    constexpr int kThreads = 16, kEach = 6;
    std::mutex mutex;
    std::vector<std::string> faults;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::size_t file = static_cast<std::size_t>(t * kEach + i) % small.size();
          auto response = client->fetch({.url = nginx->base() + "/small-" + std::to_string(file)});
          std::string fault;
          if (!response) {
            fault = response.error().text();
          } else if (response->status != 200 || response->body != small[file] || response->httpVersion != c.version) {
            fault = "small-" + std::to_string(file) + ": status " + std::to_string(response->status) + ", " +
                    std::to_string(response->body.size()) + " bytes, HTTP/" + std::to_string(response->httpVersion);
          }
          if (!fault.empty()) {
            std::lock_guard lock(mutex);
            faults.push_back(fault);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(faults.empty()) << faults.size() << " requests went wrong, the first: " << faults.front();

    auto served = nginx->served(kThreads * kEach);
    ASSERT_EQ(served.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const ServedRequest& request : served) EXPECT_EQ(request.protocol, c.protocol) << request.uri;
    if (c.http2) {
      EXPECT_EQ(connectionsOf(served).size(), 1u);
    }
  }
}

// Moments two callers' threads wait for each other at; a wait gives up after a minute (then the test
// fails on what did not happen).
class Moments {
 public:
  void reach(const std::string& moment) {
    {
      std::lock_guard lock(mutex_);
      reached_.insert(moment);
    }
    changed_.notify_all();
  }
  bool waitFor(const std::string& moment) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return reached_.count(moment) > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> reached_;
};

// Two callers on one connection, the second one's request made while the first one's handler holds its
// first piece: that handler either stops taking bytes until the second response is in, or fails while the
// second is mid-body. The second response comes whole either way; the first ends with its handler's error,
// or whole once its handler takes bytes again.
TEST_F(Http2ClientTest, AHandlersFailureOrSlownessHoldsBackOnlyItsOwnRequest) {
  auto nginx = serve(true);
  ASSERT_TRUE(nginx->ok()) << nginx->error();

  struct Case {
    const char* what;
    const char* error;  // the first handler's error; none: it waits until the second response is in
  };
  const Case cases[] = {
      {"a handler stops taking bytes", nullptr},
      {"a handler fails mid-body", "диск заполнен"},
  };
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = createContentHostClient();
    Moments moments;
    bool waitsKept = true;
    auto waitFor = [&](const std::string& moment) {
      if (!moments.waitFor(moment)) waitsKept = false;
    };

    std::string first, second;
    BodyHandler firstHandler{
        .onHead = [](const HttpResponse&) -> Status { return {}; },
        .onData = [&](std::string_view data) -> Status {
          if (first.empty()) {
            moments.reach("first piece");
            if (c.error) {
              waitFor("second mid-body");
              return fail(c.error);
            }
            waitFor("second done");
          }
          first.append(data);
          return {};
        },
    };
    BodyHandler secondHandler{
        .onHead = [](const HttpResponse&) -> Status { return {}; },
        .onData = [&](std::string_view data) -> Status {
          if (second.empty() && c.error) {
            moments.reach("second mid-body");
            waitFor("first ended");
          }
          second.append(data);
          return {};
        },
    };
    Result<HttpResponse> firstResult = fail("not run");
    std::thread firstCaller([&] {
      firstResult = client->stream({.url = nginx->base() + "/large-a"}, firstHandler);
      moments.reach("first ended");
    });
    waitFor("first piece");
    auto secondResult = client->stream({.url = nginx->base() + "/large-b"}, secondHandler);
    moments.reach("second done");
    firstCaller.join();

    EXPECT_TRUE(waitsKept);
    ASSERT_TRUE(secondResult) << secondResult.error().text();
    EXPECT_EQ(secondResult->httpVersion, 2);
    EXPECT_TRUE(second == largeB) << second.size() << " bytes";
    if (c.error) {
      ASSERT_FALSE(firstResult);
      EXPECT_EQ(firstResult.error().text(), c.error);
    } else {
      ASSERT_TRUE(firstResult) << firstResult.error().text();
      EXPECT_TRUE(first == largeA) << first.size() << " bytes";
    }
    logged += 2;
    auto served = nginx->served(logged);
    ASSERT_EQ(served.size(), logged);
    EXPECT_EQ(connectionsOf({served.end() - 2, served.end()}).size(), 1u);
  }
}

// A response that brings no byte at all still asks its caller whether to go on, again and again, and the
// caller's answer ends it; the other requests on the connection go on.
TEST_F(Http2ClientTest, KeepOnEndsARequestThatGetsNoByte) {
  auto nginx = serve(true);
  ASSERT_TRUE(nginx->ok()) << nginx->error();
  auto client = createContentHostClient();

  int asked = 0;
  BodyHandler handler{
      .onHead = [](const HttpResponse&) -> Status { return fail("a head arrived"); },
      .onData = [](std::string_view) -> Status { return fail("a byte arrived"); },
      .keepOn = [&]() -> Status { return ++asked < 3 ? Status{} : fail("загрузка приостановлена"); },
  };
  Result<HttpResponse> silent = fail("not run");
  std::thread caller([&] { silent = client->stream({.url = nginx->base() + "/silent/file"}, handler); });
  auto other = client->fetch({.url = nginx->base() + "/small-1"});
  caller.join();

  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "загрузка приостановлена");
  EXPECT_EQ(asked, 3);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->body, small[1]);
  EXPECT_EQ(other->httpVersion, 2);
}

// Requests that wait for the connection being set up to their host fail with it when the host never
// completes the handshake, instead of each setting up a connection of its own in turn, each after the one
// before it has timed out.
TEST(Http2ClientWaiting, RequestsWaitingForAConnectionThatFailsFailWithIt) {
  // Takes connections (the kernel completes them) and never answers the TLS handshake.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  HttpClient client({.pinnedKeyHashes = {},
                     .extraRootCertPem = {},
                     .connectTimeout = std::chrono::milliseconds(2000),
                     .http2 = true});
  constexpr int kRequests = 8;
  std::vector<Result<HttpResponse>> results(kRequests, fail("not run"));
  std::vector<std::thread> callers;
  for (int i = 0; i < kRequests; ++i)
    callers.emplace_back([&, i] { results[i] = client.fetch({.url = base + "/file-" + std::to_string(i)}); });
  for (auto& caller : callers) caller.join();

  std::set<std::string> reasons;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_FALSE(results[i]);
    const std::string prefix = "Get \"" + base + "/file-" + std::to_string(i) + "\": ";
    ASSERT_TRUE(results[i].error().text().starts_with(prefix)) << results[i].error().text();
    reasons.insert(results[i].error().text().substr(prefix.size()));
  }
  EXPECT_EQ(reasons.size(), 1u);  // the one connection's failure
  // Connections the host was asked for: one, or another for a caller that came after the first had failed;
  // never one for each request.
  int connections = 0;
  while (true) {
    const int taken = ::accept(listener, nullptr, nullptr);
    if (taken < 0) break;
    ::close(taken);
    ++connections;
  }
  ::close(listener);
  EXPECT_GE(connections, 1);
  EXPECT_LT(connections, kRequests);
}

// The service's pins are for the service: the content hosts' client refuses them with a clear error.
TEST_F(Http2ClientTest, RefusesPins) {
  HttpClient client({.pinnedKeyHashes = {"sha256/AAAA"}, .extraRootCertPem = {}, .http2 = true});
  auto response = client.fetch({.url = "https://localhost:1/small-0"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(),
            "Get \"https://localhost:1/small-0\": клиент HTTP/2 не проверяет закреплённые ключи");
}

}  // namespace
}  // namespace varnok

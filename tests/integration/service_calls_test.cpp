// The back end's own calls to the service through the process-wide client: error reports and CheckAuth.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "common/crypto.h"
#include "integration/tls_test_server.h"
#include "log/log.h"
#include "service/http_client.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {

using testing::TestPki;
using testing::TlsTestServer;

// One POST as the server saw it. httplib returns "" for a header that was not sent, so an empty
// authorization means the report carried no token.
struct ReceivedReport {
  std::string body, contentType, userAgent, authorization;
};

// The certificates and the log directory are shared by the suite, while each test gets its own
// server, App and recorded requests. The handlers run on server threads, so the test body takes
// mutex before it reads or clears reports and tokens.
class ServiceCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki = new TestPki();
    logDir = new testing::TempDir();
    initFileLogger(logDir->path());
  }
  static void TearDownTestSuite() {
    delete pki;
    delete logDir;  // the logger keeps writing to its open file, now unlinked
  }

  void SetUp() override {
    // Handlers are registered before start(), so no request can arrive at a route that is not
    // there yet.
    server.http().Post("/api/v1/errors/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      reports.push_back({req.body, req.get_header_value("Content-Type"), req.get_header_value("User-Agent"),
                         req.get_header_value("Authorization")});
      res.status = 500;  // any answer counts as delivered
    });
    // The token picks the answer: "good" gives 200, "broken" gives 500 and the rest give 401. The
    // whole header is recorded, so the "Bearer " prefix is checked too.
    server.http().Get("/api/v1/auth/me", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      tokens.push_back(req.get_header_value("Authorization"));
      if (req.get_header_value("Authorization") == "Bearer good") res.status = 200;
      else if (req.get_header_value("Authorization") == "Bearer broken") res.status = 500;
      else res.status = 401;
    });
    server.start();
    // The pin is that of the intermediate, so it matches through the chain and not through the
    // leaf. The test root is passed along because the server does not send it.
    useServiceForTesting(server.base(), {.pinnedKeyHashes = {pki->intermediate.pin}, .extraRootCertPem = pki->root.pem});
  }

  // Waits up to `limit` for `done` to hold.
  template <class Pred>
  bool waitFor(Pred done, std::chrono::seconds limit) {
    // done runs with mutex held, so it may read reports and tokens but must not lock mutex itself:
    // std::mutex is not recursive and would deadlock.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex);
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One more check after the limit catches a change that came during the last sleep.
    std::lock_guard lock(mutex);
    return done();
  }

  // The count covers the whole log file, which all tests of the suite share. Callers therefore
  // compare it with a count taken beforehand and not with a fixed number.
  static std::size_t failedSendLines() {
    std::string log = testing::readFile(logDir->path() / "launcher.log");
    std::size_t count = 0;
    for (std::size_t at = log.find("[REPORT] send failed: "); at != std::string::npos;
         at = log.find("[REPORT] send failed: ", at + 1))
      ++count;
    return count;
  }

  static TestPki* pki;
  static testing::TempDir* logDir;
  TlsTestServer server{pki->leaf, pki->intermediate};
  std::mutex mutex;
  std::vector<ReceivedReport> reports;
  std::vector<std::string> tokens;
  testing::FakePlatform fake;
  App app{fake.platform};
};
TestPki* ServiceCallsTest::pki = nullptr;
testing::TempDir* ServiceCallsTest::logDir = nullptr;

TEST_F(ServiceCallsTest, ReportBodyIsExactAndSortedByKey) {
  struct Case {
    const char* what;
    std::vector<platform::NetworkInterface> interfaces;
    std::string message;
    std::optional<Error> cause;
    std::string body;
  };
  // The expected hash input ends in the adapter address as upper-case, colon-separated hex: the
  // bytes 52 54 00 ab cd ef become "52:54:00:AB:CD:EF", joined to the text before it without a
  // separator.
  const std::string hwid = sha256Hex("0A1B2C3D52:54:00:AB:CD:EF");
  const Case cases[] = {
      {"message with markup and a wrapped cause",
       {{.name = "eth0", .up = true, .loopback = false, .hardwareAddress = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef}}},
       "Файл <a> & \"b\"",
       Error::wrap("Get \"https://x/y?a=1&b=2\"", Error("тайм-аут")),
       R"({"app_version":"1.0.3","context":"download_files","details":"Get \"https://x/y?a=1\u0026b=2\": тайм-аут","hwid":")" +
           hwid +
           R"(","level":"error","message":"Файл \u003ca\u003e \u0026 \"b\"","os_info":"linux/amd64","source":"launcher"})"},
      {"no cause and no usable network adapter", {}, "Backend недоступен", std::nullopt,
       R"({"app_version":"1.0.3","context":"download_files","details":"","hwid":"","level":"error","message":"Backend недоступен","os_info":"linux/amd64","source":"launcher"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases use the same App, so the hardware id has to follow the current adapter list: a
    // hash in the first case, "" in the second.
    fake.machine.interfaces = c.interfaces;
    {
      // The lock ends with this block, because waitFor and the server's handler both need the
      // mutex afterwards.
      std::lock_guard lock(mutex);
      reports.clear();
    }
    app.reportError("download_files", c.message, c.cause ? &*c.cause : nullptr);
    ASSERT_TRUE(waitFor([&] { return !reports.empty(); }, std::chrono::seconds(10)));
    std::lock_guard lock(mutex);
    // A fatal check, since the lines below index reports[0].
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body, c.body);
    EXPECT_EQ(reports[0].contentType, "application/json");
    EXPECT_EQ(reports[0].userAgent, "VarnokLauncher");
    EXPECT_EQ(reports[0].authorization, "");
  }
  // A report answered with 500 is neither retried nor logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // reports was last cleared before the final case, so a repeated send within the pause would make
  // this 2.
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ServiceCallsTest, AReportTheServiceNeverTakesCostsTheCallerNothingAndIsLoggedOnce) {
  struct Case {
    const char* what;
    bool listening;  // accepts the connection and then stays silent, or refuses it
  };
  const Case cases[] = {{"service down", false}, {"service silent", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a server of its own. Its destructor calls stop(), which also releases a
    // handler still blocked in stallUntilStopped().
    TlsTestServer silent(pki->leaf, pki->intermediate);
    silent.http().Post("/api/v1/errors/report", [&](const httplib::Request&, httplib::Response&) { silent.stallUntilStopped(); });
    // The port is bound in the constructor, so the address is known before start() and stays the
    // same after stop().
    std::string base = silent.base();
    silent.start();
    if (!c.listening) silent.stop();  // the port is closed: connections are refused
    // This time the leaf itself is pinned, so a pin on either certificate of the chain is used in
    // this suite.
    useServiceForTesting(base, {.pinnedKeyHashes = {pki->leaf.pin}, .extraRootCertPem = pki->root.pem});
    std::size_t before = failedSendLines();

    auto started = std::chrono::steady_clock::now();
    app.reportError("check_update", "Backend недоступен", nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));  // no network wait

    // The report's own 5-second deadline ends it; then exactly one line.
    EXPECT_TRUE(waitFor([&] { return failedSendLines() > before; }, std::chrono::seconds(12)));
    // The pause gives a second, unwanted line time to appear before the exact count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(failedSendLines(), before + 1);
  }
}

TEST_F(ServiceCallsTest, CheckAuthAsksTheServiceAboutTheToken) {
  struct Case {
    std::string token;
    // Three outcomes are kept apart: 200 is true, 401 is false, and another status such as 500 is
    // an error and not a "no".
    std::optional<bool> valid;  // none: the call fails
    std::string error;
  };
  const Case cases[] = {
      {"good", true, ""},
      {"expired", false, ""},
      {"broken", std::nullopt, "неожиданный статус: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto result = app.CheckAuth(c.token);
    if (c.valid) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, *c.valid);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
  // An empty token gives false without a request, which the list of three recorded headers below
  // confirms.
  auto empty = app.CheckAuth("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  std::lock_guard lock(mutex);
  EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer good", "Bearer expired", "Bearer broken"}));  // none for ""
}

TEST_F(ServiceCallsTest, CheckAuthPassesTransportErrorsOn) {
  // With the listener gone the request fails before any status exists. Just the start of the
  // message is compared, up to the colon after the URL, because the reason that follows comes from
  // the transport.
  server.stop();
  auto result = app.CheckAuth("good");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("Get \"" + server.base() + "/api/v1/auth/me\": ")) << result.error().text();
}

}  // namespace
}  // namespace varnok

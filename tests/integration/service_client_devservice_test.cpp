// The back end's own calls against the local service: the session check with real accounts, and error
// reports as the service stores them.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "common/crypto.h"
#include "integration/devservice_fixture.h"
#include "service/http_client.h"

namespace varnok {
namespace {

// Each test runs its own service with fresh state, so the request and report counts below start
// from nothing.
class ServiceClientDevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // service that failed to start.
    ASSERT_TRUE(service.ok()) << service.error();
    useServiceForTesting(service.httpsBase(),
                         {.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
  }

  // Registers over the service's plain HTTP port with a separate httplib client, so the account
  // does not depend on the client under test. ASSERT macros need a void function, so a failure is
  // recorded with ADD_FAILURE and "" is returned for the caller to check.
  std::string signUp(const std::string& login) {
    httplib::Client page("127.0.0.1", service.httpPort());
    auto res = page.Post("/api/v1/auth/register", nlohmann::json{{"login", login}, {"password", "пароль123"}}.dump(),
                         "application/json");
    if (!res || res->status != 201) {
      ADD_FAILURE() << "registration failed";
      return {};
    }
    return nlohmann::json::parse(res->body).at("token").get<std::string>();
  }

  testing::DevService service{{.publishSampleClient = false, .extraArgs = {}}};
  testing::FakePlatform fake;
  App app{fake.platform};
};

TEST_F(ServiceClientDevServiceTest, CheckAuth) {
  std::string token = signUp("checker");
  ASSERT_FALSE(token.empty());

  auto valid = app.CheckAuth(token);
  ASSERT_TRUE(valid) << valid.error().text();
  EXPECT_TRUE(*valid);

  auto unknown = app.CheckAuth(std::string(64, '0'));
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_FALSE(*unknown);

  // The same token was accepted just before, so the error below comes from the injected 500 and
  // not from the account. A count of 1 limits the fault to one request.
  service.addFault({{"endpoint", "me"}, {"kind", "status"}, {"status", 500}, {"count", 1}});
  auto broken = app.CheckAuth(token);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "неожиданный статус: 500");

  // Counts the session checks in the service's own request list; the comparison adds 1 for each
  // match. The valid, unknown and broken calls make 3.
  auto asked = [&] {
    int count = 0;
    for (const auto& request : service.requests()) count += request.value("endpoint", "") == "me";
    return count;
  };
  EXPECT_EQ(asked(), 3);
  auto empty = app.CheckAuth("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_EQ(asked(), 3);  // an empty token is never sent
}

TEST_F(ServiceClientDevServiceTest, ReportArrivesAsSent) {
  // The bytes 0 and 0x0c check zero padding: they must appear as "00" and "0C" in the hashed
  // address.
  fake.machine.interfaces = {{.name = "eth0", .up = true, .loopback = false, .hardwareAddress = {0, 0x1b, 0x21, 0xaa, 0xbb, 0x0c}}};
  Error cause("ответ 502 & <html>");
  app.reportError("launcher_update", "Не удалось скачать обновление лаунчера", &cause);

  // A null JSON value counts as empty, so the loop polls at least once. It gives up after 100
  // rounds of 100 ms, about 10 seconds.
  nlohmann::json reports;
  for (int i = 0; i < 100 && reports.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reports = service.errorReports();
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("body", ""),
            R"({"app_version":"1.0.3","context":"launcher_update","details":"ответ 502 \u0026 \u003chtml\u003e","hwid":")" +
                sha256Hex("0A1B2C3D00:1B:21:AA:BB:0C") +
                R"(","level":"error","message":"Не удалось скачать обновление лаунчера","os_info":"linux/amd64","source":"launcher"})");
  EXPECT_EQ(reports[0].value("user_agent", ""), "VarnokLauncher");
  EXPECT_EQ(reports[0].value("content_type", ""), "application/json");
}

TEST_F(ServiceClientDevServiceTest, TheProcessEndsCleanlyWhileReportsAreInFlight) {
  // A forked child: the service runs in a process of its own, so only the reports are in flight at exit.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child calls std::exit, which runs static destructors while sends are still under way. A
  // crash, an abort or a non-zero code fails the test; the empty pattern accepts whatever the
  // child prints to stderr.
  EXPECT_EXIT(
      {
        for (int i = 0; i < 10; ++i) app.reportError("check_update", "Backend недоступен", nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // some connecting, some in the handshake
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnok

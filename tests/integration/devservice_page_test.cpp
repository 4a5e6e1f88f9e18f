// The local service's endpoints that the page calls itself: accounts, statistics, patch notes, error
// reports, with the CORS answers the page's origin needs; and the launcher's version document.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "integration/devservice_fixture.h"

namespace varnok::testing {
namespace {

using json = nlohmann::json;

// Status 0 means that no response came. A body that is not JSON is held as a discarded value, so a
// test can still look at the status.
struct Answer {
  int status = 0;
  json body;
  httplib::Headers headers;
};

// GoogleTest builds a new fixture object for each test, so every test gets its own service with an
// empty data folder, and accounts or failure counts never leak from one test into the next.
class DevServicePageTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a service that did not start.
  void SetUp() override { ASSERT_TRUE(service.ok()) << service.error(); }

  Answer call(const std::string& method, const std::string& path, const std::string& token = "",
              const std::string& body = "") {
    httplib::Client client("127.0.0.1", service.httpPort());
    // Password hashing is deliberately slow, and slower still in sanitizer builds on a busy machine.
    client.set_read_timeout(std::chrono::seconds(60));
    // Sends the page's own origin, as a browser would on a cross-origin request.
    httplib::Headers headers{{"Origin", "varnok://app"}};
    // An empty token sends no Authorization header at all, which is how the tests make an
    // anonymous request.
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    // Anything other than GET goes out as a POST, and the body is ignored for GET.
    auto res = method == "GET" ? client.Get(path.c_str(), headers)
                               : client.Post(path.c_str(), headers, body, "application/json");
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return {};
    }
    return {res->status, json::parse(res->body, nullptr, false), res->headers};
  }
  // Also serves for signing in: both routes take the same JSON, so tests pass the login path as
  // the third argument.
  Answer signUp(const std::string& login, const std::string& password, const char* path = "/api/v1/auth/register") {
    return call("POST", path, "", json{{"login", login}, {"password", password}}.dump());
  }

  // The limit of 3 is what the sign-in tests below count against. No client is published, as these
  // endpoints are tested without one.
  DevService service{{.publishSampleClient = false, .extraArgs = {"--max-failed-logins", "3"}}};
};

TEST_F(DevServicePageTest, RegistrationSignInSessionCheckAndLogout) {
  Answer registered = signUp("ivan_petrov", "секрет12");
  ASSERT_EQ(registered.status, 201);
  std::string first = registered.body.at("token").get<std::string>();
  EXPECT_EQ(first.size(), 64u);

  // The login is matched without regard to case, yet the session check below still reports the
  // spelling used at registration.
  Answer signedIn = signUp("IVAN_PETROV", "секрет12", "/api/v1/auth/login");
  ASSERT_EQ(signedIn.status, 200);
  std::string second = signedIn.body.at("token").get<std::string>();
  EXPECT_NE(second, first);

  // Signing in again must not end the earlier session, so both tokens have to work.
  for (const std::string& token : {first, second}) {
    Answer me = call("GET", "/api/v1/auth/me", token);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.body, (json{{"login", "ivan_petrov"}, {"rp_name", ""}}));
  }

  EXPECT_EQ(call("POST", "/api/v1/auth/logout", first).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/auth/me", first).status, 401);
  EXPECT_EQ(call("GET", "/api/v1/auth/me", second).status, 200);  // only the token logged out ends
  EXPECT_EQ(call("POST", "/api/v1/auth/logout", first).status, 401);

  // Accounts and tokens outlive the service.
  service.restart();
  // The restarted service has the same port, so call() reaches it without any change.
  ASSERT_TRUE(service.ok()) << service.error();
  EXPECT_EQ(call("GET", "/api/v1/auth/me", second).status, 200);
  EXPECT_EQ(signUp("ivan_petrov", "секрет12", "/api/v1/auth/login").status, 200);

  // Tokens are kept as digests only.
  std::string db = readFile(service.dataDir() / "service.db");
  // Searches the raw bytes of the database file. The second token is used because it is still
  // valid, so its digest must be there while its plain text must not.
  EXPECT_EQ(db.find(second), std::string::npos);
  EXPECT_NE(db.find(sha256Hex(second)), std::string::npos);
}

TEST_F(DevServicePageTest, RefusalsCarryARussianErrorText) {
  // The account has to exist first: the 409 row needs a login that is taken, and the rows with a
  // missing or empty password need a known one.
  ASSERT_EQ(signUp("taken", "password1").status, 201);
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
  };
  // Bodies are written as raw text because several are malformed or have wrong types, which
  // signUp() cannot produce.
  const Case cases[] = {
      {"login taken, any case", "/api/v1/auth/register", R"({"login":"TAKEN","password":"password2"})", 409},
      {"login too short", "/api/v1/auth/register", R"({"login":"ab","password":"password2"})", 400},
      {"login with blanks", "/api/v1/auth/register", R"({"login":"a b c","password":"password2"})", 400},
      {"password too short", "/api/v1/auth/register", R"({"login":"other","password":"12345"})", 400},
      {"not JSON", "/api/v1/auth/register", "login=a&password=b", 400},
      {"password missing", "/api/v1/auth/login", R"({"login":"taken"})", 400},
      {"login not a string", "/api/v1/auth/login", R"({"login":5,"password":"password1"})", 400},
      {"empty password", "/api/v1/auth/login", R"({"login":"taken","password":""})", 400},
      {"unknown login", "/api/v1/auth/login", R"({"login":"nobody","password":"password1"})", 401},
  };
  for (const Case& c : cases) {
    Answer a = call("POST", c.path, "", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    // Fatal, because the lookup in the next line needs an object with this key.
    ASSERT_TRUE(a.body.is_object() && a.body.contains("error")) << c.name;
    std::string text = a.body["error"].get<std::string>();
    // In UTF-8 the Russian letters start with byte D0 or D1: "А" is D0 90 and "я" is D1 8F.
    // Finding either byte is enough to tell the text from plain ASCII.
    EXPECT_TRUE(text.find("\xD0") != std::string::npos || text.find("\xD1") != std::string::npos)
        << c.name << ": " << text;  // Cyrillic
  }
  // These give a request without the header, one with an unknown token, and one whose header reads
  // "Bearer Bearer".
  for (const char* token : {"", "not-a-token", "Bearer"}) EXPECT_EQ(call("GET", "/api/v1/auth/me", token).status, 401);
}

TEST_F(DevServicePageTest, RepeatedFailedSignInsAreAnswered429) {
  ASSERT_EQ(signUp("target", "password1").status, 201);
  ASSERT_EQ(signUp("bystander", "password1").status, 201);
  // The third failure reaches the limit but is itself still answered 401; the refusal begins with
  // the fourth attempt.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(signUp("target", "wrong", "/api/v1/auth/login").status, 401);
  Answer blocked = signUp("target", "password1", "/api/v1/auth/login");  // even the right password now
  EXPECT_EQ(blocked.status, 429);
  EXPECT_TRUE(blocked.body.at("error").is_string());
  // Changing the case of the login does not get around the block, while another account from the
  // same address is unaffected.
  EXPECT_EQ(signUp("TARGET", "wrong", "/api/v1/auth/login").status, 429);
  EXPECT_EQ(signUp("bystander", "password1", "/api/v1/auth/login").status, 200);
}

TEST_F(DevServicePageTest, SuccessfulSignInClearsTheFailures) {
  ASSERT_EQ(signUp("player", "password1").status, 201);
  // Two failures per round stay one below the limit of 3. If success did not reset the count,
  // round 1 would start at two, its first failure would make three, and its second would get 429
  // instead of 401.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(signUp("player", "wrong", "/api/v1/auth/login").status, 401);
    EXPECT_EQ(signUp("player", "password1", "/api/v1/auth/login").status, 200) << "round " << round;
  }
}

TEST_F(DevServicePageTest, CharacterNameAndStatistics) {
  std::string token = signUp("stats_owner", "password1").body.at("token").get<std::string>();
  json stats = {{"level", 7}, {"balance", 1234567}, {"donate_balance", 50}, {"playtime", 7199}, {"vip", true}};
  // A new account has an empty rp_name, so the name is assigned through the admin route; the
  // statistics are then stored under that name, not under the login.
  service.admin("POST", "/admin/rp-name", json{{"login", "stats_owner"}, {"rp_name", "Иван Петров"}}.dump());
  service.admin("POST", "/admin/player-stats", json{{"rp_name", "Иван Петров"}, {"stats", stats}}.dump());

  EXPECT_EQ(call("GET", "/api/v1/auth/me", token).body.at("rp_name"), "Иван Петров");
  // The path holds the same name as percent-encoded UTF-8: %D0%98 is "И" and %20 the blank between
  // the two words.
  Answer found = call("GET", "/api/v1/player/stats/%D0%98%D0%B2%D0%B0%D0%BD%20%D0%9F%D0%B5%D1%82%D1%80%D0%BE%D0%B2", token);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, stats);
  // The same unknown name gives 404 with a token and 401 without, so an anonymous caller does not
  // learn whether a name exists.
  EXPECT_EQ(call("GET", "/api/v1/player/stats/Nobody", token).status, 404);
  EXPECT_EQ(call("GET", "/api/v1/player/stats/Nobody", "").status, 401);

  // Uses its own client because service.admin() records a test failure for any status but 200, and
  // 404 is the expected answer here.
  httplib::Client admin("127.0.0.1", service.httpPort());
  auto missing = admin.Post("/admin/rp-name", json{{"login", "ghost"}, {"rp_name", "X"}}.dump(), "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(DevServicePageTest, CorsAnswersThePagesOriginsOnly) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // Local origins are accepted with differing ports. The fourth origin begins with an allowed
  // host, so it would pass a mere prefix comparison; "null" is what browsers send for an opaque
  // origin.
  const Case cases[] = {{"varnok://app", true},          {"http://127.0.0.1:41234", true},
                        {"http://localhost:3000", true}, {"http://127.0.0.1.evil.example", false},
                        {"https://evil.example", false}, {"null", false}};
  for (const Case& c : cases) {
    httplib::Client client("127.0.0.1", service.httpPort());
    auto preflight = client.Options("/api/v1/auth/me", {{"Origin", c.origin},
                                                        {"Access-Control-Request-Method", "GET"},
                                                        {"Access-Control-Request-Headers", "authorization"}});
    ASSERT_TRUE(preflight) << c.origin;
    EXPECT_EQ(preflight->status, c.allowed ? 204 : 403) << c.origin;
    auto res = client.Get("/api/v1/patch-notes", {{"Origin", c.origin}});
    ASSERT_TRUE(res) << c.origin;
    // get_header_value gives an empty string for an absent header, so a refused origin is expected
    // to get no such header, and an allowed one is echoed back exactly.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.allowed ? c.origin : "") << c.origin;
    // The page sends a bearer token and JSON bodies, and a browser permits those across origins
    // only if the preflight answer lists both headers.
    if (c.allowed) {
      std::string allowedHeaders = preflight->get_header_value("Access-Control-Allow-Headers");
      EXPECT_NE(allowedHeaders.find("Authorization"), std::string::npos);
      EXPECT_NE(allowedHeaders.find("Content-Type"), std::string::npos);
      EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    }
  }
}

TEST_F(DevServicePageTest, PatchNotesAreConfigurable) {
  Answer defaults = call("GET", "/api/v1/patch-notes");
  ASSERT_EQ(defaults.status, 200);
  ASSERT_TRUE(defaults.body.is_array());
  EXPECT_GE(defaults.body.size(), 2u);
  for (const json& note : defaults.body) EXPECT_TRUE(note.at("url").is_string());

  // The last value is not a list: the service must hand out what was configured unchanged, so that
  // tests can feed the page odd documents.
  for (const char* served : {R"([{"version":"2.0","url":"https://varnok.example/n"}])", "[]", R"({"not":"a list"})"}) {
    service.admin("PUT", "/admin/patch-notes", served);
    EXPECT_EQ(call("GET", "/api/v1/patch-notes").body, json::parse(served));
  }
  // Deleting the override brings the built-in notes back, which differs from configuring an empty
  // list.
  service.admin("DELETE", "/admin/patch-notes");
  EXPECT_EQ(call("GET", "/api/v1/patch-notes").body, defaults.body);
}

TEST_F(DevServicePageTest, ErrorReportsAreKeptAsReceived) {
  std::string token = signUp("reporter", "password1").body.at("token").get<std::string>();
  const std::string body = R"({"source":"launcher","level":"error","context":"auth_login","message":"a\u0026b Ж"})";
  EXPECT_EQ(call("POST", "/api/v1/errors/report", token, body).status, 200);
  EXPECT_EQ(call("POST", "/api/v1/errors/report", "", R"({"context":"check_update"})").status, 200);
  // Refused reports are not kept, hence two entries below and not three.
  EXPECT_EQ(call("POST", "/api/v1/errors/report", "", "not json").status, 400);

  json reports = service.errorReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["body"], body);
  EXPECT_EQ(reports[0]["signed_in_as"], "reporter");
  EXPECT_EQ(reports[0]["had_authorization"], true);
  EXPECT_EQ(reports[0]["content_type"], "application/json");
  EXPECT_EQ(reports[0]["listener"], "http");
  EXPECT_EQ(reports[1]["had_authorization"], false);
  EXPECT_EQ(reports[1]["signed_in_as"], "");
  // Looks through the whole record, so the token may not turn up in any field; had_authorization
  // and signed_in_as are what remains of it.
  for (const json& r : reports) EXPECT_EQ(r.dump().find(token), std::string::npos);

  service.admin("DELETE", "/admin/error-reports");
  EXPECT_EQ(service.errorReports(), json::array());
}

TEST_F(DevServicePageTest, LauncherVersionNamesTheBuildItServes) {
  Answer initial = call("GET", "/api/v1/launcher/version");
  // Before any upload a version is announced with an empty checksum, and the download route has
  // nothing to serve.
  EXPECT_EQ(initial.body.at("version"), "1.0.3");
  EXPECT_EQ(initial.body.at("checksum"), "");
  EXPECT_EQ(call("GET", "/downloads/VarnokLauncher.exe").status, 404);

  const std::string executable = "MZ new launcher build";
  // The body is the raw executable, although admin() labels it as JSON; the version travels in the
  // query string.
  service.admin("PUT", "/admin/launcher?version=1.0.4", executable);
  Answer updated = call("GET", "/api/v1/launcher/version");
  EXPECT_EQ(updated.body.at("version"), "1.0.4");
  EXPECT_EQ(updated.body.at("checksum"), sha256Hex(executable));
  // A published build is named by the service's HTTPS address, the one launchers fetch it from.
  std::string url = updated.body.at("download_url").get<std::string>();
  // Built by hand because httpsBase() names localhost, while the document uses 127.0.0.1.
  const std::string httpsAddress = "https://127.0.0.1:" + std::to_string(service.httpsPort());
  ASSERT_TRUE(url.starts_with(httpsAddress)) << url;

  // Both listeners serve the same routes; the page's plain one is enough to fetch it here.
  httplib::Client client("127.0.0.1", service.httpPort());
  auto download = client.Get(url.substr(httpsAddress.size()).c_str());
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, executable);
}

TEST_F(DevServicePageTest, AdminEndpointIsOnlyOnThePlainListener) {
  httplib::SSLClient client("localhost", service.httpsPort());
  // The service's root certificate lives in its data folder; with it as the CA, verification can
  // stay on.
  client.set_ca_cert_path((service.dataDir() / "tls" / "root.pem").c_str());
  client.enable_server_certificate_verification(true);
  auto res = client.Post("/admin/faults", R"({"endpoint":"me","kind":"status","status":500})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // The 404 alone would not show that the request had no effect, so the fault list is read through
  // the plain listener and must still be empty.
  EXPECT_EQ(service.admin("GET", "/admin/faults").body, json::array());
}

}  // namespace
}  // namespace varnok::testing

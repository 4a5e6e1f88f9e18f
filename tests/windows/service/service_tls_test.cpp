// The HTTP client under Wine against the local service's TLS listener. wine_journey_test.py runs this while
// the service runs and checks afterwards that neither refused client got a request through.
//   VARNOK_SERVICE_URL   the service's HTTPS base
//   VARNOK_SERVICE_ROOT  its root certificate (PEM file), not in the system's store
//   VARNOK_SERVICE_PINS  the pins of the chain it sends, one a line

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text_path.h"
#include "service/http_client.h"

namespace varnok {
namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string readText(const std::string& utf8Path) {
  std::ifstream in(toPath(utf8Path), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> pins() {
  std::vector<std::string> out;
  std::istringstream lines(readText(setting("VARNOK_SERVICE_PINS")));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

Result<HttpResponse> patchNotes(HttpClientOptions options) {
  HttpClient client(std::move(options));
  HttpRequest request;
  request.url = setting("VARNOK_SERVICE_URL") + "/api/v1/patch-notes";
  return client.fetch(request);
}

TEST(ServiceTls, ThePinnedChainUnderItsRootIsTaken) {
  auto answer = patchNotes({.pinnedKeyHashes = pins(), .extraRootCertPem = readText(setting("VARNOK_SERVICE_ROOT"))});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
}

// The system's store (Wine's, here) does not hold the service's root: normal verification refuses the chain
// before the pins are looked at.
TEST(ServiceTls, AnUntrustedChainIsRefusedByNormalVerification) {
  auto answer = patchNotes({.pinnedKeyHashes = pins(), .extraRootCertPem = ""});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find("SSL certificate problem"), std::string::npos) << answer.error().text();
  EXPECT_EQ(answer.error().text().find("SSL pinning"), std::string::npos) << answer.error().text();
}

TEST(ServiceTls, ATrustedChainWhoseKeysAreNotPinnedIsRefusedWithThePinningText) {
  auto answer = patchNotes({.pinnedKeyHashes = {"sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
                            .extraRootCertPem = readText(setting("VARNOK_SERVICE_ROOT"))});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().ends_with(": сертификат не прошёл SSL pinning")) << answer.error().text();
}

}  // namespace
}  // namespace varnok

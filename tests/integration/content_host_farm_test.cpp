// The content hosts the tests fetch from (content_host_farm.h) behave as their kinds are named, and count
// what they serve as a test reads it.

#include "integration/content_host_farm.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/crypto.h"
#include "integration/devservice_fixture.h"
#include "service/http_client.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostKind;

// Bytes that differ from one position to the next, so that a shifted or altered answer shows.
std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed + (i >> 9)) & 0xff);
  return bytes;
}

HttpClient contentClient() {
  // Short bounds: a stalled or cut host fails the fetch in seconds.
  return HttpClient({.pinnedKeyHashes = {},
                     .extraRootCertPem = testing::readFile(fs::path(DEVSERVICE_DATA_DIR) / "tls" / "root.pem"),
                     .connectTimeout = 2'000ms,
                     .stallTimeout = 2s});
}

struct Fetched {
  Result<HttpResponse> response;
  std::string body;  // what arrived, also of a fetch that failed
};

Fetched fetch(HttpClient& client, const std::string& url, HttpHeaders headers = {}) {
  Fetched got{.response = HttpResponse{}, .body = {}};
  got.response = client.stream({.url = url, .headers = std::move(headers)},
                               {.onHead = [](const HttpResponse&) { return Status{}; },
                                .onData = [&got](std::string_view data) {
                                  got.body.append(data);
                                  return Status{};
                                }});
  return got;
}

// A released file a cut passes only part of, served by every kind of host at once.
TEST(ContentHostFarm, EachKindServesOrFailsAsNamed) {
  testing::DevService service({.publishSampleClient = false});
  ASSERT_TRUE(service.ok()) << service.error();
  testing::TempDir dir;
  const std::string content = patterned(512 * 1024, 7);
  testing::writeFile(dir / "client" / "data" / "big.bin", content);
  ASSERT_EQ(service.publish(dir / "client"), "");
  const std::string path = "files/" + sha256Hex(content);
  const std::int64_t size = static_cast<std::int64_t>(content.size());

  const testing::ContentHostFarmOptions options{.slowBytesPerSecond = 256 * 1024};
  enum Outcome { kRight, kAltered, kFails };
  const struct {
    HostKind kind;
    Outcome outcome;
  } cases[] = {{HostKind::Origin, kRight},     {HostKind::Edge, kRight},    {HostKind::Slow, kRight},
               {HostKind::WrongBytes, kAltered}, {HostKind::Refused, kFails}, {HostKind::Stalled, kFails},
               {HostKind::Cut, kFails}};
  std::vector<HostKind> kinds;
  for (const auto& c : cases) kinds.push_back(c.kind);
  testing::ContentHostFarm farm(service.dataDir() / "content", kinds, options);
  ASSERT_TRUE(farm.ok()) << farm.error();
  HttpClient client = contentClient();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(farm.host(i).url);
    const auto started = std::chrono::steady_clock::now();
    Fetched got = fetch(client, farm.host(i).url + path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    switch (cases[i].outcome) {
      case kRight:
        ASSERT_TRUE(got.response) << got.response.error().text();
        EXPECT_EQ(got.response->status, 200);
        EXPECT_TRUE(got.body == content);
        EXPECT_EQ(got.response->header("Cache-Control"), "public, max-age=31536000, immutable");
        break;
      case kAltered: {
        ASSERT_TRUE(got.response) << got.response.error().text();
        EXPECT_EQ(got.response->status, 200);
        ASSERT_EQ(got.body.size(), content.size());
        std::size_t same = 0;
        for (std::size_t at = 0; at < content.size(); ++at) same += got.body[at] == content[at];
        EXPECT_EQ(same, 0u) << "bytes left as they were";
        EXPECT_EQ(farm.bytesServed(i), size);
        break;
      }
      case kFails:
        EXPECT_FALSE(got.response) << "status " << got.response->status;
        break;
    }
    switch (cases[i].kind) {
      case HostKind::Origin:
        EXPECT_EQ(farm.bytesServed(i), size);
        break;
      case HostKind::Slow:
        // The cap holds: no more than the first read's worth arrives ahead of the rate.
        EXPECT_GE(seconds, static_cast<double>(size - 16 * 1024) / options.slowBytesPerSecond);
        EXPECT_GE(farm.bytesServed(i), size);
        break;
      case HostKind::Cut:
        // Exactly the first bytes of the connection passed, the handshake's among them, and then nothing.
        EXPECT_EQ(farm.bytesServed(i), options.cutAfterBytes);
        EXPECT_LT(static_cast<std::int64_t>(got.body.size()), options.cutAfterBytes);
        EXPECT_TRUE(content.starts_with(got.body));
        break;
      case HostKind::Stalled:
      case HostKind::Refused:
        EXPECT_EQ(farm.bytesServed(i), 0);
        EXPECT_EQ(farm.originBytesTo(i), 0);
        EXPECT_TRUE(got.body.empty());
        break;
      case HostKind::Edge: {
        // Again, and ranges: the edge answers them from what it keeps, and asked the origin once.
        Fetched again = fetch(client, farm.host(i).url + path);
        ASSERT_TRUE(again.response) << again.response.error().text();
        EXPECT_TRUE(again.body == content);
        Fetched part = fetch(client, farm.host(i).url + path, {{"Range", "bytes=1000-1999"}});
        ASSERT_TRUE(part.response) << part.response.error().text();
        EXPECT_EQ(part.response->status, 206);
        EXPECT_TRUE(part.body == content.substr(1000, 1000));
        // Several ranges in one request: the whole entry, as many CDNs answer them.
        Fetched parts = fetch(client, farm.host(i).url + path, {{"Range", "bytes=0-9,20-29"}});
        ASSERT_TRUE(parts.response) << parts.response.error().text();
        EXPECT_EQ(parts.response->status, 200);
        EXPECT_TRUE(parts.body == content);
        EXPECT_EQ(farm.originBytesTo(i), size);
        EXPECT_GE(farm.bytesServed(i), 3 * size + 1000);
        break;
      }
      case HostKind::WrongBytes:
        break;
    }
  }
}

// A host stopped mid-answer: the answer breaks off there, the next connection is refused, and what it
// served before stays counted.
TEST(ContentHostFarm, AStoppedHostBreaksOffMidAnswer) {
  testing::DevService service({.publishSampleClient = false});
  ASSERT_TRUE(service.ok()) << service.error();
  testing::TempDir dir;
  const std::string content = patterned(512 * 1024, 3);
  testing::writeFile(dir / "client" / "big.bin", content);
  ASSERT_EQ(service.publish(dir / "client"), "");
  testing::ContentHostFarm farm(service.dataDir() / "content", {HostKind::Slow},
                                {.slowBytesPerSecond = 64 * 1024});
  ASSERT_TRUE(farm.ok()) << farm.error();
  HttpClient client = contentClient();
  const std::string url = farm.host(0).url + "files/" + sha256Hex(content);

  std::string body;
  auto broken = client.stream({.url = url}, {.onHead = [](const HttpResponse&) { return Status{}; },
                                             .onData = [&](std::string_view data) {
                                               if (body.empty()) farm.stop(0);
                                               body.append(data);
                                               return Status{};
                                             }});
  EXPECT_FALSE(broken) << "status " << broken->status;
  ASSERT_FALSE(body.empty());
  EXPECT_LT(body.size(), content.size());
  EXPECT_TRUE(content.starts_with(body));
  EXPECT_GE(farm.bytesServed(0), static_cast<std::int64_t>(body.size()));
  EXPECT_LT(farm.bytesServed(0), static_cast<std::int64_t>(content.size()));

  Fetched again = fetch(client, url);
  EXPECT_FALSE(again.response) << "status " << again.response->status;
  EXPECT_TRUE(again.body.empty());
}

// Entries published after the farm started: the edge fetches what it had found missing before (it keeps
// only whole answers), the altered copy takes them when asked to.
TEST(ContentHostFarm, ServesEntriesPublishedLater) {
  testing::DevService service({.publishSampleClient = false});
  ASSERT_TRUE(service.ok()) << service.error();
  testing::TempDir dir;
  testing::writeFile(dir / "client" / "first.bin", patterned(4096, 1));
  ASSERT_EQ(service.publish(dir / "client"), "");
  testing::ContentHostFarm farm(service.dataDir() / "content", {HostKind::Edge, HostKind::WrongBytes});
  ASSERT_TRUE(farm.ok()) << farm.error();
  HttpClient client = contentClient();

  const std::string later = patterned(4096, 2), path = "files/" + sha256Hex(later);
  for (std::size_t i : {0u, 1u}) {
    Fetched missing = fetch(client, farm.host(i).url + path);
    ASSERT_TRUE(missing.response) << missing.response.error().text();
    EXPECT_EQ(missing.response->status, 404) << farm.host(i).url;
  }
  testing::writeFile(dir / "client" / "later.bin", later);
  ASSERT_EQ(service.publish(dir / "client"), "");
  farm.copyNewEntriesAltered();

  Fetched fromEdge = fetch(client, farm.host(0).url + path);
  ASSERT_TRUE(fromEdge.response) << fromEdge.response.error().text();
  EXPECT_EQ(fromEdge.response->status, 200);
  EXPECT_TRUE(fromEdge.body == later);
  Fetched altered = fetch(client, farm.host(1).url + path);
  ASSERT_TRUE(altered.response) << altered.response.error().text();
  EXPECT_EQ(altered.response->status, 200);
  EXPECT_EQ(altered.body.size(), later.size());
  EXPECT_NE(altered.body, later);
}

}  // namespace
}  // namespace varnok

// The cap on the download speed on a real transfer: the body is held by the one budget every transfer draws
// from, and the player's change of the cap reaches a transfer under way.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/operation_table.h"
#include "common/crypto.h"
#include "devservice_fixture.h"
#include "service/endpoints.h"
#include "service/http_client.h"
#include "support/fake_platform.h"
#include "transfer/memory_sink.h"
#include "transfer/speed_limit.h"
#include "transfer/transfer.h"

namespace varnok {
namespace {

using nlohmann::json;

TEST(SpeedLimitOnATransfer, TheBodyWaitsForTheBudgetAndGoesOnWhenThePlayerLiftsTheCap) {
  testing::DevService service;
  ASSERT_TRUE(service.ok()) << service.error();
  HttpClient client({.pinnedKeyHashes = {service.intermediatePin()}, .extraRootCertPem = service.rootPem()});
  auto manifest = client.fetch({.url = service.httpsBase() + endpoints::kClientManifest});
  ASSERT_TRUE(manifest) << manifest.error().text();
  const json document = json::parse(manifest->body);
  const std::string url = document.at("archive_url");

  testing::FakePlatform fake;
  App app(fake.platform);
  // A tenth of a МБ a second: the archive's first pieces pass, the rest wait for the budget.
  ASSERT_TRUE(callOperation(app, "SetDownloadSpeedLimit", json::array({0.1})));
  MemorySink sink;
  TransferRequest request;
  request.urls = {url};
  TransferEnd end;
  std::atomic<bool> ended{false};
  std::thread transfer([&] {
    end = transferOnce(client, request, sink, {});
    ended = true;
  });
  while (downloadSpeedLimit().waiting() == 0 && !ended) std::this_thread::yield();
  EXPECT_FALSE(ended) << "the whole archive came without waiting for the budget";
  ASSERT_TRUE(callOperation(app, "SetDownloadSpeedLimit", json::array({0})));
  transfer.join();

  ASSERT_TRUE(end.done()) << (end.error ? end.error->text() : "");
  EXPECT_EQ(static_cast<std::int64_t>(sink.bytes().size()), document.at("archive_size").get<std::int64_t>());
  EXPECT_EQ(sha256Hex(sink.bytes()), document.at("archive_sha256"));
}

}  // namespace
}  // namespace varnok

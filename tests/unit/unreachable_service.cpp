// The unit tests reach no service. What the core reports on its own (a crash of a followed client, a refused
// cleanup or installer) goes to a port where nothing listens, never to the deployment's address: that is the
// local service's development port, where a window test running beside them counts every report it gets.

#include <gtest/gtest.h>

#include "service/http_client.h"

namespace varnok {
namespace {

class UnreachableService : public ::testing::Environment {
 public:
  void SetUp() override { useServiceForTesting("https://127.0.0.1:9", {}); }
};

[[maybe_unused]] ::testing::Environment* const kUnreachableService =
    ::testing::AddGlobalTestEnvironment(new UnreachableService);

}  // namespace
}  // namespace varnok

#include <gtest/gtest.h>

#include "app/operation_table.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {

using nlohmann::json;

TEST(OperationTable, CallsDecodeArgumentsAndEncodeResults) {
  testing::FakePlatform fake;
  App app(fake.platform);
  EXPECT_EQ(callOperation(app, "Greet", json::array({"Мир"})).value(), R"("Hello Мир, It's show time!")");
  EXPECT_EQ(callOperation(app, "Quit", json::array()).value(), "null");
  auto missing = callOperation(app, "GetGameFolder", json::array());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "папка игры не выбрана");
}

TEST(OperationTable, UndecodableCallsFailBeforeRunning) {
  testing::FakePlatform fake;
  App app(fake.platform);
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"Greet", json::array({5})},
           {"Greet", json::array()},
           {"Greet", json::array({"a", "b"})},
           {"NoSuchOperation", json::array()},
       })
    EXPECT_FALSE(callOperation(app, name, args)) << name << args.dump();
}

TEST(OperationTable, NamesAreUnique) {
  std::set<std::string_view> names;
  for (const auto& op : operations()) EXPECT_TRUE(names.insert(op.name).second) << op.name;
}

}  // namespace
}  // namespace varnok

#include <gtest/gtest.h>

#include "runtime.h"

namespace varnok::shell {
namespace {

// The page's own scheme needs 110.0.1587.40: everything older shows a blank window and is refused.
TEST(RuntimeVersion, TheMinimumIsTheOneTheCustomSchemeNeeds) {
  struct Case {
    const wchar_t* version;
    bool usable;
  };
  const Case cases[] = {
      {L"109.0.1518.140", false},  // the last for Windows 7, 8 and 8.1
      {L"101.0.1210.39", false},
      {L"110.0.1587.39", false},
      {L"110.0.1500.200", false},
      {L"110.0.1587.40", true},
      {L"110.0.1587.41", true},
      {L"110.1.0.0", true},
      {L"131.0.2903.112", true},
      {L"1000.0.0.0", true},
      {L"120.0.2210.91 beta", true},
      {L"120.0.2210.91 canary", true},
      {L"", false},
      {L"110", false},
      {L"110.0.1587", false},
      {L"110.0.1587.40x", false},
      {L"a.b.c.d", false},
      {L"110..1587.40", false},
      {L"99999999999.0.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runtimeUsable(c.version), c.usable) << c.version;
}

}  // namespace
}  // namespace varnok::shell

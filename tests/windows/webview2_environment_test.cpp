#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/windows/win_text.h"
#include "platform/windows/windows_platform.h"

namespace varnok::platform::windows_impl {
namespace {

std::wstring variable(const std::string& name) {
  wchar_t buffer[256];
  DWORD n = GetEnvironmentVariableW(widen(name).c_str(), buffer, 256);
  return n ? std::wstring(buffer, n) : L"(unset)";
}

// Every variable of the WEBVIEW2_ family goes, in whatever case it was set; names that only resemble it stay.
TEST(WebView2Environment, ClearsEveryWebView2VariableAndNothingElse) {
  struct Case {
    std::string name;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", true},
      {"WEBVIEW2_USER_DATA_FOLDER", true},
      {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", true},
      {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", true},
      {"WebView2_Pipe_For_Script_Debugger", true},
      {"WEBVIEW2_", true},
      {"WEBVIEW2", false},
      {"WEBVIEW2X_ARGUMENTS", false},
      {"MY_WEBVIEW2_FOLDER", false},
  };
  // Set as the C runtime sets them, so both its copy and the system's block hold them.
  for (const auto& c : cases) ASSERT_EQ(_wputenv(widen(c.name + "=--remote-debugging-port=9222").c_str()), 0);

  std::vector<std::string> expected;
  for (const auto& c : cases)
    if (c.cleared) expected.push_back(c.name);
  auto picked = webView2Variables(WindowsProcesses().environment());
  std::sort(picked.begin(), picked.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(picked, expected);

  auto cleared = clearWebView2Variables();
  std::sort(cleared.begin(), cleared.end());
  EXPECT_EQ(cleared, expected);
  for (const auto& c : cases) {
    EXPECT_EQ(variable(c.name), c.cleared ? L"(unset)" : L"--remote-debugging-port=9222") << c.name;
    EXPECT_EQ(_wgetenv(widen(c.name).c_str()) == nullptr, c.cleared) << c.name;
    if (!c.cleared) _wputenv(widen(c.name + "=").c_str());
  }
  EXPECT_TRUE(clearWebView2Variables().empty());
}

}  // namespace
}  // namespace varnok::platform::windows_impl

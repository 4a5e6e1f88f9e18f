#include <cstdlib>

#include "platform/windows/win_text.h"
#include "platform/windows/windows_platform.h"

namespace varnok::platform::windows_impl {

std::vector<std::string> webView2Variables(const std::vector<std::string>& environment) {
  constexpr std::string_view kPrefix = "WEBVIEW2_";
  std::vector<std::string> names;
  for (const auto& entry : environment) {
    std::string name = entry.substr(0, entry.find('='));
    if (name.size() < kPrefix.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < kPrefix.size() && matches; ++i)
      matches = (name[i] >= 'a' && name[i] <= 'z' ? name[i] - 'a' + 'A' : name[i]) == kPrefix[i];
    if (matches) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> clearWebView2Variables() {
  auto names = webView2Variables(WindowsProcesses().environment());
  for (const auto& name : names) {
    std::wstring wide = widen(name);
    // The C runtime keeps a copy of its own; the system's block is what the runtime's loader reads and what
    // the browser processes inherit.
    _wputenv((wide + L"=").c_str());
    SetEnvironmentVariableW(wide.c_str(), nullptr);
  }
  return names;
}

}  // namespace varnok::platform::windows_impl

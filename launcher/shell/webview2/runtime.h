#pragma once

#include <windows.h>

#include <string_view>

#include "WebView2.h"
#include "app/app.h"
#include "base/error.h"

namespace varnok::shell {

// The functions of WebView2Loader.dll the window needs. The loader is loaded at run time from beside the
// executable, so a missing loader or runtime is an error the program reports, not a failed start.
struct WebView2Loader {
  HRESULT(STDAPICALLTYPE* createEnvironment)
  (PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed) = nullptr;
  HRESULT(STDAPICALLTYPE* availableVersion)(PCWSTR browserFolder, LPWSTR* version) = nullptr;
};

Result<WebView2Loader> loadWebView2Loader(App& app);

// The oldest runtime with everything the window uses. The page's own scheme is the newest of those: an older
// runtime ignores its registration and shows a blank window.
inline constexpr std::wstring_view kMinimumRuntimeVersion = L"110.0.1587.40";

// Whether a runtime version, as the loader reports it (four numbers, perhaps followed by a blank and a channel
// name), is kMinimumRuntimeVersion or newer. Text that is no version is not.
bool runtimeUsable(std::wstring_view version);

// Makes sure a WebView2 runtime the window can use is installed, before the window opens. When it is missing
// or too old the player is asked whether to download and install it; on yes Microsoft's bootstrapper is
// fetched, run and waited for. Fails, naming the runtime, when the player says no or the install fails.
Status ensureWebView2Runtime(App& app, const WebView2Loader& loader);

}  // namespace varnok::shell

#pragma once

#include <webkit2/webkit2.h>

#include <span>
#include <string>

#include "shell.h"

namespace varnok::shell {

// The page's origin: the embedded tree is served from here, so the page's local storage stays put across
// restarts.
inline constexpr const char* kPageScheme = "varnok";
inline constexpr const char* kPageHost = "app";
inline constexpr const char* kPageAddress = "varnok://app/";

// The script that gives the page its back end, run before any page script.
std::string bridgeScript();

// Serves `page` under kPageScheme on `context`. The files must outlive the context.
void registerPageScheme(WebKitWebContext* context, std::span<const PageFile> page);

}  // namespace varnok::shell

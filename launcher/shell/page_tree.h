#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell.h"

namespace varnok::shell {

// The page's origin: the embedded tree is served from here, so the page's local storage stays put across
// restarts and updates.
inline constexpr const char* kPageScheme = "varnok";
inline constexpr const char* kPageHost = "app";
inline constexpr const char* kPageAddress = "varnok://app/";

// The path (percent-decoded, "/" for the root) of an address of the page's own origin; none for any other
// address, or one that doesn't decode.
std::optional<std::string> pagePath(std::string_view url);

// The MIME type a file is served with, by its extension.
std::string_view mimeType(std::string_view path);

struct PageResponse {
  int status = 404;
  std::string_view body;
  std::string_view mimeType = "text/plain";
};

// The answer to a request for `url`: the root of the address space is the folder that holds index.html, so
// "/" answers with index.html and "/src/js/game.js" with that file. Anything else, or another origin, is
// not found.
PageResponse lookupPage(std::span<const PageFile> page, std::string_view url);

}  // namespace varnok::shell

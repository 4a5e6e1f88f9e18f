/*
 * Maps an address of the page's origin to an embedded file without calling any web view API.
 * lookupPage has pagePath check the scheme and host and decode the path, then searches the tree
 * for an exact, case-sensitive match. The response only views the file's bytes, so the tree must
 * outlive it.
 */
#include "page_tree.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "log/log.h"

namespace varnok::shell {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist and be hexadecimal, so "%4" at the end or "%zz" rejects the whole
    // text; this also means std::stoi below can't throw.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> pagePath(std::string_view url) {
  std::string_view scheme = kPageScheme;
  if (url.size() < scheme.size() + 3 || !equalsIgnoringCase(url.substr(0, scheme.size()), scheme) ||
      url.substr(scheme.size(), 3) != "://")
    return std::nullopt;
  url.remove_prefix(scheme.size() + 3);
  auto hostEnd = url.find_first_of("/?#");
  if (!equalsIgnoringCase(url.substr(0, hostEnd), kPageHost)) return std::nullopt;
  if (hostEnd == std::string_view::npos || url[hostEnd] != '/') return "/";
  url.remove_prefix(hostEnd);
  // The query and fragment are cut before decoding, so an escaped "%3F" stays in the path as a
  // question mark: "/a%3Fb?v=2" gives "/a?b".
  return percentDecoded(url.substr(0, url.find_first_of("?#")));
}

std::string_view mimeType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},   {"htm", "text/html"},         {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"},     {"json", "application/json"}, {"png", "image/png"},      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},  {"gif", "image/gif"},         {"svg", "image/svg+xml"},  {"webp", "image/webp"},
      {"ico", "image/x-icon"}, {"ttf", "font/ttf"},          {"otf", "font/otf"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"}, {"txt", "text/plain"},
  };
  auto dot = path.find_last_of("./");
  if (dot == std::string_view::npos || path[dot] != '.') return "application/octet-stream";
  for (const auto& [ext, type] : kTypes)
    if (equalsIgnoringCase(ext, path.substr(dot + 1))) return type;
  return "application/octet-stream";
}

PageResponse lookupPage(std::span<const PageFile> page, std::string_view url) {
  auto path = pagePath(url);
  if (path && *path == "/") path = "/index.html";
  if (path) {
    for (const PageFile& file : page)
      if (file.path == *path) return {200, file.data, mimeType(*path)};
  }
  logf("⚠️ Страница запросила несуществующий файл {}", url);
  // The defaults of PageResponse make this an empty 404 in plain text.
  return {};
}

}  // namespace varnok::shell

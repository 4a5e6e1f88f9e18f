/*
 * Answers the web view's requests for the embedded page from memory. registerPageScheme gives
 * WebKit a heap-allocated Served, which comes back to servePage with each request; servePage turns
 * the address into a path, looks it up in the tree and replies through respond. File bytes are
 * referenced rather than copied on the way, so they must stay in place for as long as a reply may
 * be read.
 */
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "internal.h"
#include "log/log.h"

namespace varnok::shell {
namespace {

// The handler's user data: it holds a view of the files, so deleting it leaves the files
// themselves alone.
struct Served {
  std::span<const PageFile> page;
};

std::string_view mimeType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},         {"json", "application/json"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"svg", "image/svg+xml"},    {"webp", "image/webp"},
      {"ico", "image/x-icon"},     {"ttf", "font/ttf"},         {"otf", "font/otf"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},     {"txt", "text/plain"},
  };
  // Looking for either character keeps a dot in a folder name from counting: in "/v1.2/readme" the
  // last hit is the slash, so the generic type is returned, while "/src/Game.JS" gives "js" once
  // lowered.
  auto dot = path.find_last_of("./");
  if (dot == std::string_view::npos || path[dot] != '.') return "application/octet-stream";
  std::string extension(path.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const auto& [ext, type] : kTypes)
    if (ext == extension) return type;
  return "application/octet-stream";
}

void respond(WebKitURISchemeRequest* request, int status, std::string_view body, std::string_view type) {
  // With no destroy function the stream borrows the bytes and never frees them.
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // The C calls below need a terminating zero, which a string_view doesn't promise.
  std::string contentType(type);
  webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
  // The page's own fetch() reads the type from the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", contentType.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The root of the address space is the folder that holds index.html: "/" answers with index.html,
// "/src/js/game.js" with that file. Anything else, or another host, is not found.
void servePage(WebKitURISchemeRequest* request, gpointer data) {
  const auto* served = static_cast<const Served*>(data);
  std::optional<std::string> path;
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
    const char* host = g_uri_get_host(uri);
    // The assignment copies the path, because GLib frees its own with the uri. An address that
    // fails to parse leaves `path` unset and ends in the 404 below.
    if (host && g_ascii_strcasecmp(host, kPageHost) == 0) path = g_uri_get_path(uri);  // already unescaped
    g_uri_unref(uri);
  }
  if (path && (path->empty() || *path == "/")) path = "/index.html";
  for (const PageFile& file : served->page) {
    if (path && file.path == *path) {
      respond(request, 200, file.data, mimeType(*path));
      return;
    }
  }
  logf("⚠️ Страница запросила несуществующий файл {}", webkit_uri_scheme_request_get_uri(request));
  respond(request, 404, "", "text/plain");
}

}  // namespace

void registerPageScheme(WebKitWebContext* context, std::span<const PageFile> page) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, servePage, new Served{page},
                                         [](gpointer data) { delete static_cast<Served*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace varnok::shell

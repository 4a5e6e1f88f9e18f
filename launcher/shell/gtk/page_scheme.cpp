/*
 * Serves the page's built-in files to WebKit through a custom URI scheme. Registration ties the
 * file table to a web context, and WebKit then calls servePage for each request, which looks up
 * the address and answers with body, status and type.
 */
#include <string>
#include <string_view>

#include "webkit_page.h"

namespace varnok::shell {
namespace {

struct Served {
  std::span<const PageFile> page;
};

void servePage(WebKitURISchemeRequest* request, gpointer data) {
  const auto* served = static_cast<const Served*>(data);
  PageResponse answer = lookupPage(served->page, webkit_uri_scheme_request_get_uri(request));
  // The stream neither copies nor frees the bytes, so the body must stay valid after this function
  // returns, while WebKit may still be reading.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(answer.body.data(), static_cast<gssize>(answer.body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  std::string contentType(answer.mimeType);
  webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
  // The page's own fetch() reads the type from the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", contentType.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only the local references are dropped; WebKit holds its own until the answer is delivered.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void registerPageScheme(WebKitWebContext* context, std::span<const PageFile> page) {
  // The context owns the Served and deletes it through the callback. It holds just a span, so the
  // file table itself must outlive the context.
  webkit_web_context_register_uri_scheme(context, kPageScheme, servePage, new Served{page},
                                         [](gpointer data) { delete static_cast<Served*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure, the scheme isn't treated as insecure content; CORS-enabled lets cross-origin
  // requests to it take part in CORS checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace varnok::shell

/*
 * Lets libcurl parse the address, then accepts it on its scheme alone; no connection is made.
 */
#include "common/url.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace varnok {

Status checkRequestURL(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  std::string text(url);
  // With no flags set, libcurl guesses no scheme, so "example.com/a" fails here.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return fail("недопустимый адрес \"" + text + "\"");
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return fail("недопустимый адрес \"" + text + "\"");
  std::string name = scheme;
  curl_free(scheme);
  if (name != "http" && name != "https") return fail("адрес \"" + text + "\" не http и не https");
  return {};
}

}  // namespace varnok

// The cross-built libcurl speaks HTTP/2 (with the nghttp2 it is linked with) and TLS through OpenSSL, as the
// content hosts' client and the pin check need.

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <string>

namespace varnok {
namespace {

TEST(CurlBuild, SpeaksHttp2OverOpenSsl) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_HTTP2, 0);
  ASSERT_NE(info->nghttp2_version, nullptr);
  EXPECT_NE(info->nghttp2_version[0], '\0');
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_TRUE(std::string(info->ssl_version).starts_with("OpenSSL/")) << info->ssl_version;
}

}  // namespace
}  // namespace varnok

#include <gtest/gtest.h>


#include "selfupdate/launcher_update.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {


TEST(LauncherVersionDocument, Decoding) {
  struct Case {
    std::string body;
    bool ok;
    LauncherVersionResponse want;
  };
  // Keys match in any letter case, the last value wins across spellings, null leaves an earlier
  // value alone and unknown keys are skipped. Numbers must be whole and fit a signed 64-bit
  // integer: 9223372036854775807 passes, one more fails, and so does 1.0.
  const Case cases[] = {
      {R"({"version":"1.0.4","download_url":"https://h/l.exe","checksum":"AB12"})",
       true,
       {"1.0.4", "https://h/l.exe", "AB12"}},
      {R"({"Version":"2.0","DOWNLOAD_URL":"u","Checksum":"c","extra":{"a":[1,2]}})", true, {"2.0", "u", "c"}},
      {R"({"version":"1","version":"2"})", true, {"2", "", ""}},
      {R"({"version":"1","Version":"2","version":"3"})", true, {"3", "", ""}},  // the last in the document
      {R"({"version":"1","VERSION":null})", true, {"1", "", ""}},
      {R"({"size":2048,"Serial":7,"signature":"AB","serial":null})", true, {"", "", "", 2048, 7, "AB"}},
      {R"({"size":-1,"serial":9223372036854775807})", true, {"", "", "", -1, 9223372036854775807, ""}},
      {R"({"version":null,"checksum":"c"})", true, {"", "", "c"}},
      {R"({"error":"not found"})", true, {"", "", ""}},
      {"null", true, {"", "", ""}},
      {"<html>502 Bad Gateway</html>", false, {}},
      {R"(["1.0.4"])", false, {}},
      {R"({"version":104})", false, {}},
      {R"({"checksum":true})", false, {}},
      {R"({"download_url":["u"]})", false, {}},
      {R"({"size":"2048"})", false, {}},
      {R"({"serial":1.0})", false, {}},
      {R"({"serial":9223372036854775808})", false, {}},
      {R"({"signature":{"hex":"ab"}})", false, {}},
      {R"("1.0.4")", false, {}},
  };
  for (const Case& c : cases) {
    auto decoded = decodeLauncherVersion(c.body);
    ASSERT_EQ(decoded.has_value(), c.ok) << c.body;
    // A failed decode holds no document to compare, only a reason.
    if (!c.ok) {
      EXPECT_FALSE(decoded.error().text().empty());
      continue;
    }
    EXPECT_EQ(decoded->Version, c.want.Version) << c.body;
    EXPECT_EQ(decoded->DownloadURL, c.want.DownloadURL) << c.body;
    EXPECT_EQ(decoded->Checksum, c.want.Checksum) << c.body;
    EXPECT_EQ(decoded->Size, c.want.Size) << c.body;
    EXPECT_EQ(decoded->Serial, c.want.Serial) << c.body;
    EXPECT_EQ(decoded->Signature, c.want.Signature) << c.body;
  }
}

}  // namespace
}  // namespace varnok

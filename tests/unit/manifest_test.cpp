/*
 * Pins down the exact bytes that manifestSignedBytes produces, because a signature over them holds
 * only if signer and checker build the same text. Each case encodes a manifest built in memory and
 * compares the whole string.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

const std::string kDigest(64, 'd');

TEST(ManifestSignedBytes, MatchTheSignedEncodingByteForByte) {
  struct Case {
    const char* name;
    ClientManifest manifest;
    std::string expected;
  };
  // Files is optional: left unset it encodes as null, set but empty as [].
  ClientManifest example{.Version = 3, .Files = std::vector<ClientFileInfo>{{"MTA/a&b.dll", kDigest, 12}}};
  // The unsigned members never reach the signed bytes.
  ClientManifest withArchive = example;
  withArchive.TotalFiles = 7;
  withArchive.Signature = "ab";
  withArchive.ArchiveURL = "https://localhost/a.zip";
  withArchive.ArchiveSHA256 = kDigest;
  withArchive.ArchiveSize = 99;
  const Case cases[] = {
      {"example", example,
       R"({"version":3,"files":[{"path":"MTA/a\u0026b.dll","sha256":")" + kDigest + R"(","size":12}]})"},
      {"unsigned members left out", withArchive,
       R"({"version":3,"files":[{"path":"MTA/a\u0026b.dll","sha256":")" + kDigest + R"(","size":12}]})"},
      {"no list", ClientManifest{.Version = 1}, R"({"version":1,"files":null})"},
      {"empty list", ClientManifest{.Version = 1, .Files = std::vector<ClientFileInfo>{}}, R"({"version":1,"files":[]})"},
      {"empty members and negative numbers",
       ClientManifest{.Version = -5, .Files = std::vector<ClientFileInfo>{{"", "", -1}, {"b\\c/d", "", 0}}},
       R"({"version":-5,"files":[{"path":"","sha256":"","size":-1},{"path":"b\\c/d","sha256":"","size":0}]})"},
      {"text escapes", ClientManifest{.Version = 0, .Files = std::vector<ClientFileInfo>{{"<\"\t\x01>/Ж\xE2\x80\xA8", "x", 9223372036854775807}}},
       "{\"version\":0,\"files\":[{\"path\":\"\\u003c\\\"\\t\\u0001\\u003e/Ж\\u2028\",\"sha256\":\"x\",\"size\":9223372036854775807}]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(manifestSignedBytes(c.manifest), c.expected) << c.name;
}

}  // namespace
}  // namespace varnok

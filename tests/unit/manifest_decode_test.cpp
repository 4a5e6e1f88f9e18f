/*
 * Decodes a table of JSON texts with decodeManifest and compares each result with either the start
 * of an error message or exact bytes. A decoded document is passed on to manifestSignedBytes, so
 * one string comparison covers the version and the whole file list, including whether that list is
 * absent or empty. Those bytes leave out the unsigned members, which is why a second test reads
 * the struct's fields directly. The rows share no state, so they can be added or reordered freely.
 */
#include "update/manifest_decode.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

struct DecodeCase {
  const char* name;
  std::string text;
  unsigned members;
  // Either the error's beginning, or the signed bytes the decoded document gives.
  std::string error;
  // Compared when error is empty; rows that expect an error leave it empty and it goes unread.
  std::string signedBytes;
};

const std::string kDigest(64, 'a');

// Keys are matched after case folding, which also decides what counts as a repeat: Version and
// version are the same key, and the later one wins. The bytes C5 BF are U+017F, the long s, which
// folds to s, so that key sets size. Null acts by type: after "version":4 a null leaves 4, but
// after a list it drops the list. A dropped or missing list encodes as null and an empty one as
// [], and the two have different signed bytes.
std::vector<DecodeCase> decodeCases() {
  return {
      {"plain", R"({"version":3,"files":[{"path":"a","sha256":"d","size":12}]})", kManifestAll, "",
       R"({"version":3,"files":[{"path":"a","sha256":"d","size":12}]})"},
      {"keys without regard to case", R"({"VERSION":3,"Files":[{"PATH":"a","Sha256":"d","SiZe":1}]})", kManifestAll, "",
       R"({"version":3,"files":[{"path":"a","sha256":"d","size":1}]})"},
      {"long s folds to s", "{\"version\":1,\"files\":[{\"\xC5\xBFize\":5}]}", kManifestAll, "",
       R"({"version":1,"files":[{"path":"","sha256":"","size":5}]})"},
      {"Version then version: the last wins", R"({"Version":1,"version":2,"files":[]})", kManifestAll, "",
       R"({"version":2,"files":[]})"},
      {"version then Version: the last wins", R"({"version":2,"Version":1,"files":[]})", kManifestAll, "",
       R"({"version":1,"files":[]})"},
      {"a repeated list replaces the earlier one", R"({"files":[{"path":"a","size":5}],"files":[{"path":"b"}]})",
       kManifestAll, "", R"({"version":0,"files":[{"path":"b","sha256":"","size":0}]})"},
      {"null after a list clears it", R"({"files":[{"path":"a"}],"files":null})", kManifestAll, "",
       R"({"version":0,"files":null})"},
      {"null keeps an integer", R"({"version":4,"version":null,"files":[]})", kManifestAll, "",
       R"({"version":4,"files":[]})"},
      {"missing files", R"({"version":1})", kManifestAll, "", R"({"version":1,"files":null})"},
      {"empty list", R"({"version":1,"files":[]})", kManifestAll, "", R"({"version":1,"files":[]})"},
      {"null entry is an empty entry", R"({"files":[null]})", kManifestAll, "",
       R"({"version":0,"files":[{"path":"","sha256":"","size":0}]})"},
      {"unknown keys of any shape", R"({"x":{"files":[1.5,"y"]},"version":2,"files":[{"z":[{}],"path":"p"}],"y":1e99})",
       kManifestAll, "", R"({"version":2,"files":[{"path":"p","sha256":"","size":0}]})"},
      {"null document", "null", kManifestAll, "", R"({"version":0,"files":null})"},
      {"lowest integer", R"({"version":-9223372036854775808})", kManifestAll, "",
       R"({"version":-9223372036854775808,"files":null})"},
      {"highest integer", R"({"version":9223372036854775807})", kManifestAll, "",
       R"({"version":9223372036854775807,"files":null})"},
      {"escapes resolved", R"({"files":[{"path":"\u0041\/b\u00e9"}]})", kManifestAll, "",
       "{\"version\":0,\"files\":[{\"path\":\"A/b\xC3\xA9\",\"sha256\":\"\",\"size\":0}]}"},
      {"invalid UTF-8 reads as U+FFFD", "{\"files\":[{\"path\":\"a\xFF\xC3\"}]}", kManifestAll, "",
       "{\"version\":0,\"files\":[{\"path\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\",\"sha256\":\"\",\"size\":0}]}"},
      {"unpaired surrogates read as U+FFFD", R"({"files":[{"path":"\ud800x\udc00\ud83d\ude00\ud800\u0041"}]})",
       kManifestAll, "",
       "{\"version\":0,\"files\":[{\"path\":\"\xEF\xBF\xBDx\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD"
       "A\",\"sha256\":\"\",\"size\":0}]}"},
      {"escaped backslash before u is no escape", R"({"files":[{"path":"\\ud800"}]})", kManifestAll, "",
       R"({"version":0,"files":[{"path":"\\ud800","sha256":"","size":0}]})"},

      {"fraction", R"({"version":1.0})", kManifestAll, "ожидается целое число", ""},
      {"exponent", R"({"version":1e3})", kManifestAll, "ожидается целое число", ""},
      {"number as a string", R"({"version":"3"})", kManifestAll, "поле version", ""},
      {"2^63", R"({"version":9223372036854775808})", kManifestAll, "число 9223372036854775808", ""},
      {"below -2^63", R"({"version":-9223372036854775809})", kManifestAll, "ожидается целое число", ""},
      {"size with a fraction", R"({"files":[{"size":12.5}]})", kManifestAll, "ожидается целое число", ""},
      {"size as a string", R"({"files":[{"size":"12"}]})", kManifestAll, "поле size", ""},
      {"path as a number", R"({"files":[{"path":5}]})", kManifestAll, "поле path", ""},
      {"files as an object", R"({"files":{}})", kManifestAll, "поле files", ""},
      {"entry that is not an object", R"({"files":["a"]})", kManifestAll, "описание файла", ""},
      {"document that is a list", R"([{"version":1}])", kManifestAll, "манифест должен быть объектом", ""},
      {"not JSON", "<html>502</html>", kManifestAll, "неверный JSON", ""},
      {"trailing text", R"({"version":1} x)", kManifestAll, "неверный JSON", ""},

      // Only the members asked for are read: a malformed unsigned member spoils the whole reading only.
      {"bad total_files, signed part", R"({"version":1,"total_files":1.5,"signature":7})", kManifestSigned, "",
       R"({"version":1,"files":null})"},
      {"bad total_files, whole document", R"({"version":1,"total_files":1.5})", kManifestAll, "ожидается целое", ""},
      {"signature not a string", R"({"signature":7})", kManifestSignature, "поле signature", ""},
  };
}

TEST(ManifestDecode, ReadsLenientlyAndRefusesWhatIsNotAnIntegerOrText) {
  for (const DecodeCase& c : decodeCases()) {
    // Names the row in any failure below, since all rows run through the same few assertions.
    SCOPED_TRACE(c.name);
    auto decoded = decodeManifest(c.text, c.members);
    // An empty error marks a row that must decode, so a new failing row needs some text here or it
    // is taken for a success.
    if (!c.error.empty()) {
      ASSERT_FALSE(decoded);
      // Only the beginning is compared, so the message may go on with details that the table does
      // not pin down.
      EXPECT_TRUE(decoded.error().text().starts_with(c.error)) << decoded.error().text();
      continue;
    }
    // Stops before the dereference below, which needs a decoded manifest.
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(manifestSignedBytes(*decoded), c.signedBytes);
  }
}

// These members do not reach the signed bytes, so the table above could not notice a wrong value
// in them. Archive_URL is written in mixed case to show that key folding applies here too.
TEST(ManifestDecode, ReadsTheUnsignedMembers) {
  // The raw string spans two lines; the line break and indentation fall between members, where
  // JSON allows white space.
  auto decoded = decodeManifest(R"({"signature":"AB","Archive_URL":"https://x/a.zip","archive_sha256":"d",
                                    "archive_size":77,"total_files":3,"version":9})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->Signature, "AB");
  EXPECT_EQ(decoded->ArchiveURL, "https://x/a.zip");
  EXPECT_EQ(decoded->ArchiveSHA256, "d");
  EXPECT_EQ(decoded->ArchiveSize, 77);
  EXPECT_EQ(decoded->TotalFiles, 3);
  EXPECT_EQ(decoded->Version, 9);
}

}  // namespace
}  // namespace varnok

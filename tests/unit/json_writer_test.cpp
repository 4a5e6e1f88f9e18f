/*
 * Pins the exact bytes the JSON writer produces for strings: which characters are escaped, and
 * what becomes of input that isn't valid UTF-8.
 */
#include <gtest/gtest.h>

#include "json/json_writer.h"

namespace varnok {
namespace {

TEST(JsonWriter, EscapeTable) {
  // The control characters need an explicit length of 3, since the leading zero byte would
  // otherwise end the string.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"Кириллица ✅", "\"Кириллица ✅\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"𝄞", "\"𝄞\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(jsonString(in), out) << in;
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Each bad byte gets its own U+FFFD, not each broken sequence: E2 82 gives two.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff" "b", "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},             // overlong "/"
      {"\xED\xA0\x80", fffd + fffd + fffd},  // an encoded surrogate
      {"\xE2\x82", fffd + fffd},             // cut short
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(sanitizeUtf8(in), out);
    EXPECT_EQ(jsonString(in), "\"" + out + "\"");
  }
}

}  // namespace
}  // namespace varnok

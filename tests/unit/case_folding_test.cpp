#include <gtest/gtest.h>

#include <string>

#include "base/ascii.h"
#include "common/case_folding.h"

namespace varnok {
namespace {

// Names are compared as Windows compares them, on every system: letters of every script fold, one code
// point for one; what has only a full folding (to several letters) stays, and bytes that are not UTF-8 pass.
TEST(CaseFolding, FoldsEveryScriptOneCodePointForOne) {
  const std::pair<std::string, std::string> cases[] = {
      {"Multi Theft Auto.EXE", "multi theft auto.exe"},
      {"MTA/Данные/КАРТА.DAT", "mta/данные/карта.dat"},
      {"ЁЖИК Ґ Ї", "ёжик ґ ї"},                   // Cyrillic beyond the Russian alphabet too
      {"ΣΊΣΥΦΟΣ ς", "σίσυφοσ σ"},                // the final sigma folds like the others
      {"\u212A\u2126\u00C5", "k\u03C9\u00E5"},  // the Kelvin and Ohm signs, A with a ring
      {"\u1E9E ß", "ß ß"},                       // capital sharp s folds simply, not to "ss"
      {"\u0130", "\u0130"},                      // dotted capital I has only a full folding
      {"\u1F88", "\u1F80"},                      // Greek with a prosgegrammeni, simple (S) mapping
      {"ＡＢＣ", "ａｂｃ"},                      // full width
      {"\U00010400\U00010427", "\U00010428\U0001044F"},  // Deseret, beyond the basic plane
      {"\u01C4\u01C5\u01C6", "\u01C6\u01C6\u01C6"},     // a run of every second code point, and its neighbours
      {"\u0100\u0101\u0102", "\u0101\u0101\u0103"},
      {"abc \xFF\xC0\x80 \xD0", "abc \xFF\xC0\x80 \xD0"},  // not UTF-8: kept
  };
  for (const auto& [text, folded] : cases) EXPECT_EQ(foldCase(text), folded) << text;
}

// The launcher's own names (header names, JSON members, digests, environment names) fold by ASCII alone, whatever
// the locale: every other byte, Cyrillic included, stays as it is.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string text, lower, upper;
  };
  const Case cases[] = {
      {"Content-Range", "content-range", "CONTENT-RANGE"},
      {"ABCDEF0123abcdef", "abcdef0123abcdef", "ABCDEF0123ABCDEF"},
      {"Папка @[`{ Z", "Папка @[`{ z", "Папка @[`{ Z"},  // the bytes beside the letters' ranges stay too
      {"\xFF\xC0 aZ", "\xFF\xC0 az", "\xFF\xC0 AZ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asciiLower(c.text), c.lower) << c.text;
    EXPECT_EQ(asciiUpper(c.text), c.upper) << c.text;
  }
  EXPECT_TRUE(equalsIgnoringAsciiCase("user-AGENT", "User-Agent"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("User-Agent", "User-Agents"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("ПАПКА", "папка"));
}

}  // namespace
}  // namespace varnok

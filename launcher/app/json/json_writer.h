#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnok {

// Appends `text` as a JSON string with the program's one escape table, used wherever bytes must match
// exactly (signed manifest bytes, the settings file, error reports):
//   "  \  backspace  form feed  line feed  carriage return  tab  ->  \" \\ \b \f \n \r \t
//   any other character below U+0020                          ->  \u00xx (lower-case hex)
//   <  >  &                                                   ->  \u003c \u003e \u0026
//   U+2028  U+2029                                            ->  \u2028 \u2029
// Bytes that are not valid UTF-8 are written as U+FFFD; everything else ("/", DEL, non-ASCII) as UTF-8.
void appendJsonString(std::string& out, std::string_view text);
std::string jsonString(std::string_view text);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD, one replacement per bad byte run
// the way a UTF-8 decoder meets it (each invalid byte becomes one U+FFFD).
std::string sanitizeUtf8(std::string_view text);

}  // namespace varnok

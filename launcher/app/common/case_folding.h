#pragma once

#include <string>
#include <string_view>

namespace varnok {

// The text with every code point replaced by its Unicode simple case folding (one code point for one, so
// "Ё" and "ё", "K" and the Kelvin sign "K" fold alike, "ß" stays). File names that differ only in
// what this folds away are one name on Windows, whatever the system the launcher runs on. Bytes that are
// not UTF-8 are kept as they are.
std::string foldCase(std::string_view utf8);

}  // namespace varnok

#pragma once

// The one crossing between text and paths. Text in the launcher is UTF-8 everywhere (the page, the
// settings file, the manifest, the log); a path built from a narrow string would be read in the system's
// ANSI code page on Windows and turn a Cyrillic folder into question marks, so paths are made from and
// turned back into UTF-8 explicitly.

#include <filesystem>
#include <string>
#include <string_view>

namespace varnok {

inline std::filesystem::path toPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string toText(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace varnok

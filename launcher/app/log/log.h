#pragma once

#include <fmt/core.h>

#include <filesystem>
#include <source_location>
#include <string_view>

namespace varnok {

// The process-wide log. Lines read "2026/12/15 07:31:02 file.cpp:42: message"; writers are serialised so a
// line is always written whole. Until initFileLogger succeeds, lines go to standard error.
void logLine(std::string_view message, std::source_location where = std::source_location::current());

// Redirects the log into <folder>/launcher.log (folder created with parents, 0700; file appended, 0600).
// Failures are silent: the log then stays on standard error.
void initFileLogger(const std::filesystem::path& folder);

// The format string with the place it was written at, so logf() can stamp file and line.
struct LogFormat {
  template <class T>
  consteval LogFormat(const T& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

template <class... Args>
void logf(LogFormat format, Args&&... args) {
  logLine(fmt::vformat(fmt::string_view(format.text.data(), format.text.size()), fmt::make_format_args(args...)),
          format.where);
}

}  // namespace varnok

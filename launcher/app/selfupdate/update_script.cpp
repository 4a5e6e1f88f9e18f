#include "selfupdate/update_script.h"

#include <fmt/core.h>

namespace varnok {
namespace {

// cmd.exe expands %NAME% even inside double quotes; a doubled percent sign stands for itself. Windows
// paths can't hold a double quote, so the quotes can't be closed from inside.
std::string batchPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Inside single quotes the shell takes every character as it stands; a single quote itself closes the
// quotes, adds an escaped quote and opens them again.
std::string shellWord(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// cmd.exe decodes each line of a batch file in the console's code page as it reaches it (866 on a Russian
// Windows), so the paths, written in UTF-8, would come out mangled: the second line switches the console to
// UTF-8 before any path is read.
std::string batchUpdateScript(const std::string& newExecutable, const std::string& launcher) {
  return fmt::format(
      "@echo off\nchcp 65001 >nul\ntimeout /t 2 /nobreak >nul\nmove /Y \"{0}\" \"{1}\"\nstart \"\" \"{1}\"\ndel "
      "\"%~f0\"\n",
      batchPath(newExecutable), batchPath(launcher));
}

std::string shellUpdateScript(const std::string& newExecutable, const std::string& launcher) {
  return fmt::format("#!/bin/sh\nsleep 2\nmv -f -- {0} {1}\n{1} </dev/null >/dev/null 2>&1 &\nrm -f -- \"$0\"\n",
                     shellWord(newExecutable), shellWord(launcher));
}

}  // namespace varnok

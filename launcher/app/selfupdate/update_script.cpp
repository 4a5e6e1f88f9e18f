#include "selfupdate/update_script.h"

#include <fmt/core.h>

namespace varnok {
namespace {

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

// cmd.exe decodes a batch file's lines in the console's code page (866 on a Russian Windows), so a path
// written into the file would come out mangled; it takes variables from its environment as UTF-16. The
// paths therefore travel in the environment, and the text stays ASCII. A variable's value is not expanded
// again, so no character of a path can become a command.
std::string batchUpdateScript() {
  return "@echo off\ntimeout /t 2 /nobreak >nul\nmove /Y \"%VARNOK_UPDATE_NEW%\" \"%VARNOK_UPDATE_LAUNCHER%\"\n"
         "start \"\" \"%VARNOK_UPDATE_LAUNCHER%\"\ndel \"%~f0\"\n";
}

std::vector<std::string> batchUpdateEnvironment(const std::string& newExecutable, const std::string& launcher) {
  return {"VARNOK_UPDATE_NEW=" + newExecutable, "VARNOK_UPDATE_LAUNCHER=" + launcher};
}

std::string shellUpdateScript(const std::string& newExecutable, const std::string& launcher) {
  return fmt::format("#!/bin/sh\nsleep 2\nmv -f -- {0} {1}\n{1} </dev/null >/dev/null 2>&1 &\nrm -f -- \"$0\"\n",
                     shellWord(newExecutable), shellWord(launcher));
}

}  // namespace varnok

#pragma once

#include <string>

namespace varnok {

// The replacement scripts the self-update leaves behind when the launcher quits. Both do the same five
// things: keep quiet, wait 2 seconds for the launcher to end, move the new executable over the old one,
// start the launcher without waiting for it, and delete themselves. Every path is quoted, so folders with
// blanks work, and escaped for the script's language, so no character of a path can become a command.

// Windows batch text for cmd.exe, in UTF-8: the five steps after a switch of the console to UTF-8, six lines
// ended by a line feed each.
std::string batchUpdateScript(const std::string& newExecutable, const std::string& launcher);

// The same steps as a /bin/sh script.
std::string shellUpdateScript(const std::string& newExecutable, const std::string& launcher);

}  // namespace varnok

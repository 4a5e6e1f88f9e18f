#pragma once

#include <string>
#include <vector>

namespace varnok {

// The replacement scripts the self-update leaves behind when the launcher quits. Both do the same five
// things: keep quiet, wait 2 seconds for the launcher to end, move the new executable over the old one,
// start the launcher without waiting for it, and delete themselves. Every path is quoted, so folders with
// blanks work, and escaped for the script's language (for cmd.exe: handed over in the environment), so no
// character of a path can become a command.

// Windows batch text for cmd.exe, five lines ended by a line feed each. It names the two paths through the
// variables batchUpdateEnvironment gives, which the script's process must carry.
std::string batchUpdateScript();
std::vector<std::string> batchUpdateEnvironment(const std::string& newExecutable, const std::string& launcher);

// The same steps as a /bin/sh script.
std::string shellUpdateScript(const std::string& newExecutable, const std::string& launcher);

}  // namespace varnok

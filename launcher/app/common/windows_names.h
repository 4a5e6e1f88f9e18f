#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok {

// Why Windows would read one component of a path (a name without separators, not "." or "..") as another
// name than it says, or as no file at all; nothing for a plain name. Win32 drops a trailing dot or blank ("a.exe." opens
// "a.exe"); CON, PRN, AUX, NUL, COM1–COM9 and LPT1–LPT9, in any case and with any extension ("nul.txt"),
// open devices; a colon names a drive or a stream of another file; <>"|?* and control characters are not
// allowed. The same rule holds on every system the launcher runs on.
std::optional<std::string> windowsNameProblem(std::string_view component);

}  // namespace varnok

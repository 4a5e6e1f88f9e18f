#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok {

// Manifest paths are relative to the game folder and may use "/" or a backslash as separator.

// The path with each backslash turned into "/", letter case kept.
std::string slashForm(std::string_view path);

// The "/"-form, lower-cased: the key for comparisons without regard to case.
std::string lookupKey(std::string_view path);

// Files the game client writes while it runs (its configuration, logs, dumps, caches): the launcher never
// lists, fetches or compares them. Compared without regard to case.
bool isRuntimeMTAFile(std::string_view path);

// Client configuration files fetched only while absent, so an update never overwrites the player's
// settings. Keys in "/"-form, lower case.
inline constexpr std::array<std::string_view, 2> installOnceFiles = {"mta/coreconfig.xml", "mta/serviceconfig.xml"};
bool isInstallOnceFile(std::string_view path);

// Folders the client fills at run time, relative to the game folder: a cleanup never removes anything in
// them, nor the folders themselves. Compared with letter case.
inline constexpr std::array<std::string_view, 12> protectedRuntimeDirs = {"MTA/config",
                                                                          "MTA/logs",
                                                                          "MTA/dumps",
                                                                          "MTA/dumps/private",
                                                                          "MTA/cef/cache",
                                                                          "MTA/cache",
                                                                          "MTA/cgui",
                                                                          "MTA/locale",
                                                                          "mods/deathmatch/priv",
                                                                          "mods/deathmatch/logs",
                                                                          "mods/deathmatch/dumps",
                                                                          "mods/deathmatch/resources"};
bool isProtectedRuntimePath(std::string_view relativePath);

// Where a manifest path lies on disk: the game folder joined with the path, either separator taken as
// one. The manifest is signed, but a path that could lead out of the game folder (absolute, with a root or
// a colon, which names a drive or a stream, or with a ".." step) is refused all the same: nothing outside
// the game folder is ever written. So is a path one of whose folders is a link (a junction on Windows) in
// the game folder.
Result<std::filesystem::path> clientFilePath(const std::filesystem::path& gameFolder, std::string_view path);

}  // namespace varnok

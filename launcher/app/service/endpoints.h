#pragma once

// The service's endpoints, each appended to the service's base URL. The launcher asks them and the local
// development service answers them, both from these names. A path ending in "/" takes one more segment.

namespace varnok::endpoints {

inline constexpr char kClientManifest[] = "/api/v1/client/manifest";
inline constexpr char kClientFiles[] = "/api/v1/client/files";   // ?path=<the file's listed path>
inline constexpr char kChunkIndex[] = "/api/v1/client/chunks/";  // + the file's SHA-256
inline constexpr char kBlockSums[] = "/api/v1/client/blocks/";   // + the file's SHA-256
inline constexpr char kLauncherVersion[] = "/api/v1/launcher/version";
inline constexpr char kLogin[] = "/api/v1/auth/login";
inline constexpr char kRegister[] = "/api/v1/auth/register";
inline constexpr char kMe[] = "/api/v1/auth/me";
inline constexpr char kLogout[] = "/api/v1/auth/logout";
inline constexpr char kPlayerStats[] = "/api/v1/player/stats/";  // + the player's name
inline constexpr char kPatchNotes[] = "/api/v1/patch-notes";
inline constexpr char kErrorReport[] = "/api/v1/errors/report";

}  // namespace varnok::endpoints

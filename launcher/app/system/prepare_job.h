#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"
#include "service/update_service.h"
#include "system/system_program.h"
#include "update/manifest.h"

namespace varnok {

// What the system program keeps in its store besides the highest numbers it accepted, so the launcher can tell,
// reading as the player, that a component needs nothing more: DirectPlay enabled ("enabled"), and the digest of
// the DirectX installer last run to its end (nothing tells whether DirectX is current).
inline constexpr const char* kDirectPlayName = "DirectPlay";
inline constexpr const char* kDirectPlayEnabled = "enabled";
inline constexpr const char* kDirectXInstallerName = "DirectXInstaller";

// The component installers' places in the game folder.
inline constexpr std::string_view kVCppInstaller = "redist/vcredist_x86.exe";
inline constexpr std::string_view kDirectXInstaller = "redist/dxwebsetup.exe";

// The "prepare" job: prepares the system for the game in the job's folder. Reads the manifest the launcher
// left there, checks its signature with the deployment's key and its version against the highest the system
// program has accepted (an older one is refused, an equal or higher one recorded), then runs the system
// steps (prepareSystemSteps) and records what they did. Fails when the manifest does not hold, or when the steps do.
Status runPrepareJob(SystemJobContext& context);

// The system steps for a game folder, in order: the client's machine-wide registry values, the shared-data
// mirror, DirectPlay, the Visual C++ runtime and DirectX. The registry values and the mirror stop the
// sequence when they fail (a client that can't find its folder or its shared files won't run); a component
// that fails is logged and the next one follows. What the components did goes into the system store. The
// mirror and the installers go by `verified`; an installer refused is reported to `service`.
Status prepareSystemSteps(platform::Platform& platform, const UpdateService& service,
                          const Result<ClientManifest>& verified, const std::string& gameFolder);

// The digest `verified` lists for the file at `relativePath`; empty when none is listed or there is no manifest.
std::string listedInstallerDigest(const Result<ClientManifest>& verified, std::string_view relativePath);

}  // namespace varnok

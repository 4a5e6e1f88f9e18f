#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/platform.h"
#include "service/update_service.h"

namespace varnok {

// Starts the game client from the player's game folder with the player's token in a file of its own, a
// session key sealed to this machine and a throw-away nickname, after bringing the shared-data mirror and the
// client's runtime folders in step. The started client is the caller's to follow. A missing game folder and a
// failed start are reported to `service`.
Result<std::unique_ptr<platform::RunningProcess>> startGame(platform::Platform& platform, const UpdateService& service,
                                                            const std::string& token);

}  // namespace varnok

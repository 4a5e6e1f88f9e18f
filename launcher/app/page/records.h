#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnok {

// One file of the game client, as the manifest lists it and as the page passes it back.
struct ClientFileInfo {
  std::string Path;
  std::string SHA256;
  std::int64_t Size = 0;

  bool operator==(const ClientFileInfo&) const = default;
};

// The answer of an update check, for the game client and for the launcher itself.
struct UpdateCheckResult {
  std::string Status;  // "ok", "update_available" or "error"
  std::string Message;
  std::vector<ClientFileInfo> Files;
  std::int64_t TotalFiles = 0;
  std::string ArchiveURL;
  std::string ArchiveSHA256;
  std::int64_t ArchiveSize = 0;
};

// The game client's state: the "game:state" event's payload and GetGameState's answer.
struct GameState {
  std::string State;                 // "running", "exited" (the event) or "stopped" (none runs)
  std::optional<std::uint32_t> Code = std::nullopt;  // how it exited, when the system tells it
  bool Crashed = false;              // sent with an exit only
  std::int64_t Seconds = 0;          // how long it has run, or ran
};

// The records as they cross to the page: members in this order, the optional ones left out when empty.
nlohmann::ordered_json toJson(const ClientFileInfo& file);
nlohmann::ordered_json toJson(const UpdateCheckResult& result);
nlohmann::ordered_json toJson(const GameState& state);

// The payload of the "download:progress" event.
std::string progressPayload(std::int64_t loaded, std::int64_t total, double speed);

}  // namespace varnok

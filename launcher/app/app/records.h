#pragma once

#include <cstdint>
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

// The records as they cross to the page: members in this order, the optional ones left out when empty.
nlohmann::ordered_json toJson(const ClientFileInfo& file);
nlohmann::ordered_json toJson(const UpdateCheckResult& result);

// The payload of the "download:progress" event.
std::string progressPayload(std::int64_t loaded, std::int64_t total, double speed);

}  // namespace varnok

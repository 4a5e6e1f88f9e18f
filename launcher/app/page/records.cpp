#include "page/records.h"

namespace varnok {

nlohmann::ordered_json toJson(const ClientFileInfo& file) {
  return {{"path", file.Path}, {"sha256", file.SHA256}, {"size", file.Size}};
}

nlohmann::ordered_json toJson(const UpdateCheckResult& result) {
  nlohmann::ordered_json out;
  out["status"] = result.Status;
  out["message"] = result.Message;
  if (!result.Files.empty()) {
    auto& files = out["files"] = nlohmann::ordered_json::array();
    for (const auto& f : result.Files) files.push_back(toJson(f));
  }
  if (result.TotalFiles != 0) out["total_files"] = result.TotalFiles;
  if (!result.ArchiveURL.empty()) out["archive_url"] = result.ArchiveURL;
  if (!result.ArchiveSHA256.empty()) out["archive_sha256"] = result.ArchiveSHA256;
  if (result.ArchiveSize != 0) out["archive_size"] = result.ArchiveSize;
  return out;
}

nlohmann::ordered_json toJson(const GameState& state) {
  nlohmann::ordered_json out{{"state", state.State}};
  if (state.Code) out["code"] = *state.Code;
  if (state.State == "exited") out["crashed"] = state.Crashed;
  out["seconds"] = state.Seconds;
  return out;
}

std::string progressPayload(std::int64_t loaded, std::int64_t total, double speed) {
  nlohmann::ordered_json out{{"loaded", loaded}, {"speed", speed}, {"total", total}};
  return out.dump();
}

}  // namespace varnok

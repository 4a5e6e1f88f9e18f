#include "transfer/partial_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/text_path.h"
#include "common/files.h"
#include "log/log.h"
#include "platform/file_sync.h"
#include "platform/platform.h"

namespace varnok {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordSuffix = ".flushed";

std::string readSmallFile(const fs::path& path) {
  std::string text;
  std::FILE* file = platform::openFile(path, "rb");
  if (!file) return text;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) {
    text.append(buffer, n);
    if (text.size() > 4096) break;  // a record is a line; anything longer is not one
  }
  std::fclose(file);
  return text;
}

}  // namespace

bool isDigestName(std::string_view digest) {
  return digest.size() == 64 &&
         std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path besideGameFolder(const fs::path& gameFolder, std::string_view name) {
  fs::path parent = gameFolder.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::file_status status = fs::status(parent, ec);
  bool parentExists = !ec && status.type() != fs::file_type::not_found;
  return (parentExists ? parent : gameFolder) / toPath(name);
}

FlushRecord::FlushRecord(fs::path partial, std::string digest)
    : partial_(std::move(partial)), digest_(std::move(digest)) {
  recordPath_ = partial_;
  recordPath_ += std::string(kRecordSuffix);
}

std::int64_t FlushRecord::recover() {
  recorded_ = 0;
  auto record = nlohmann::json::parse(readSmallFile(recordPath_), nullptr, false);
  std::int64_t flushed = 0;
  if (record.is_object() && record.value("sha256", std::string()) == digest_ &&
      record.contains("flushed") && record["flushed"].is_number_integer())
    flushed = record["flushed"].get<std::int64_t>();
  std::error_code ec;
  auto onDisk = static_cast<std::int64_t>(fs::file_size(partial_, ec));
  if (ec || flushed <= 0 || onDisk < flushed) {
    remove();
    return 0;
  }
  // Bytes past the record may never have reached the disk whole: they go.
  if (onDisk > flushed) fs::resize_file(partial_, static_cast<std::uintmax_t>(flushed), ec);
  if (ec) {
    remove();
    return 0;
  }
  recorded_ = flushed;
  return flushed;
}

Status FlushRecord::advance(std::FILE* file, std::int64_t length) {
  if (length - recorded_ < kFlushRecordInterval) return {};
  return record(file, length);
}

Status FlushRecord::record(std::FILE* file, std::int64_t length) {
  if (!platform::syncFile(file)) return fail(systemError("flush", partial_, lastRuntimeError()));
  nlohmann::json record{{"sha256", digest_}, {"flushed", length}};
  // Written beside and renamed over the old record, so a record is always whole.
  fs::path fresh = recordPath_;
  fresh += ".new";
  if (auto written = writeWholeFile(fresh, record.dump() + "\n", fs::perms(0644)); !written) return written;
  std::error_code ec;
  fs::rename(fresh, recordPath_, ec);
  if (ec) return fail(systemError("rename", recordPath_, ec));
  recorded_ = length;
  return {};
}

void FlushRecord::remove() {
  std::error_code ignored;
  fs::remove(partial_, ignored);
  forget();
}

void FlushRecord::forget() {
  std::error_code ignored;
  fs::remove(recordPath_, ignored);
  recorded_ = 0;
}

void removeStalePartials(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                         const std::vector<std::string>& keep) {
  auto entries = folderEntries(folder);
  if (!entries) return;
  for (const FolderEntry& entry : *entries) {
    // Partials are files; a link of that name goes itself, a folder of that name is not ours.
    if (entry.kind == platform::EntryKind::folder) continue;
    std::string name = toText(entry.path.filename());
    std::string_view rest = name;
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    if (rest.size() < 64 || !isDigestName(rest.substr(0, 64))) continue;
    std::string digest(rest.substr(0, 64));
    rest.remove_prefix(64);
    if (!rest.starts_with(suffix)) continue;
    rest.remove_prefix(suffix.size());
    if (!rest.empty() && rest != kRecordSuffix) continue;
    if (std::find(keep.begin(), keep.end(), digest) != keep.end()) continue;
    logf("Удаляю недокачанный файл другой версии: {}", toText(entry.path));
    removeTree(entry.path);
  }
}

}  // namespace varnok

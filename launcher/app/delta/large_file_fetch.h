#pragma once

// The fetch of one listed file of at least 8 MiB. When an older version of the file is in place and there
// is a chunk index for the new one, the new file is built beside it from the old file's matching chunks and
// HTTP Range requests for the rest; otherwise, or when anything about that goes wrong, the file is
// downloaded whole. Either way the file grows in a partial file named after its digest, so a download cut
// short by a restart, a crash or a power cut goes on where it stopped, and the finished file goes into place
// only once its digest matches the signed manifest.
//
// The chunk index, the block sums and the ranges come from the call's content hosts (chunks/<sha256>,
// blocks/<sha256>, files/<sha256>), the service's addresses last: a request a host fails goes on from the
// next host at the byte where it stood, and a host whose bytes do not make their chunk is dropped and the
// delta built again from the others. The whole file comes in segments from several hosts at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "page/records.h"
#include "base/error.h"

namespace varnok {

class ContentSources;
class EventSink;

struct LargeFileFetch {
  ContentSources& sources;  // the call's: the content hosts still in it, and the service
  std::string baseURL;  // the service, for the chunk index and the block sums
  std::string fileURL;  // the file's own address, which answers Range requests
  std::string path;     // the manifest path, for the log and the error texts
  std::string sha256;   // what the file must end as: 64 lower-case hex digits
  std::int64_t size = 0;
  std::filesystem::path target;         // its place in the game folder
  std::filesystem::path partialFolder;  // where the partial waits (outside the game folder, which is cleaned)
  EventSink* shell = nullptr;           // for the "comparing" and "resuming" stages
  // The bytes this file must still fetch over the network, once known (and again when a fallback changes it).
  std::function<void(std::int64_t mustFetch)> onPlanned;
  // The bytes received over the network so far in this attempt; also called, with the same count, while the
  // old file is read, so a long comparison or copy does not look like a stalled transfer.
  std::function<void(std::int64_t received)> onReceived;
};

// One attempt. Returns the bytes that crossed the network; fails with the attempt's error text.
Result<std::int64_t> fetchLargeFile(const LargeFileFetch& job);

// The folder the partials of single files wait in: beside the game folder.
std::filesystem::path partialFolderFor(const std::filesystem::path& gameFolder);

// The partial a file of this digest grows in, in `partialFolder`.
std::filesystem::path largeFilePartial(const std::filesystem::path& partialFolder, const std::string& sha256);

// Whether a listed file takes this route: at least 8 MiB, with a digest to name its partial after.
bool isLargeDownload(const ClientFileInfo& file);

// Removes the partials of single files whose digest none of `wanted` has: they belong to versions the
// manifest no longer lists, and are never continued.
void removeStaleFilePartials(const std::filesystem::path& gameFolder, const std::vector<const ClientFileInfo*>& wanted);

}  // namespace varnok

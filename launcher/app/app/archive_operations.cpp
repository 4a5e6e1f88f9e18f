// The page's operations of the archive install.

#include "app/app.h"
#include "archive/archive_install.h"

namespace varnok {

Status App::DownloadAndExtractArchive(const std::string& url, const std::string& sha256, std::int64_t size) {
  return downloadAndExtractArchive(platform_, &events_, contentService(), url, sha256, size);
}

Status App::CleanupAfterArchive() { return cleanupAfterArchive(platform_, &events_, service()); }

}  // namespace varnok

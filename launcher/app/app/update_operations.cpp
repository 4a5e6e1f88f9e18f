// The page's operations of the client update: the check, the per-file download, pausing a download and the
// cleanups.

#include "app/app.h"
#include "transfer/download_pause.h"
#include "update/cleanup.h"
#include "update/client_update.h"

namespace varnok {

Result<UpdateCheckResult> App::CheckClientUpdate() { return checkClientUpdate(platform_, &events_, service()); }

Status App::DownloadClientFiles(const std::vector<ClientFileInfo>& files) {
  return downloadClientFiles(platform_, &events_, contentService(), files);
}

Status App::PauseDownload() { return pauseDownloads(&events_); }

Status App::ResumeDownload() { return resumeDownloads(&events_); }

Status App::CleanupFiles(const std::string& gameFolder, const std::vector<ClientFileInfo>& files) {
  return cleanupFiles(&events_, service(), gameFolder, files);
}

Status App::ResetInstallOnceFiles() {
  auto gameFolder = GetGameFolder();
  if (!gameFolder) return fail(gameFolder.error());
  return resetInstallOnceFiles(*gameFolder);
}

}  // namespace varnok

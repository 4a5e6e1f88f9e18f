#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hosts/host_list.h"
#include "keys.h"
#include "selfupdate/version_document.h"
#include "update/manifest.h"

namespace varnok::devservice {

// A published client as the service serves it, kept in <data>/release:
//   manifest.json  the signed manifest document
//   client.zip     the whole client as one archive
//   files/...      every listed file under its manifest path
//   chunks/<sha>   the chunk index of every listed file of at least 8 MiB, named by the file's SHA-256
//   blocks/<sha>   the block sums of those files, named the same way
struct Release {
  std::filesystem::path dir;
  ClientManifest manifest;
  std::map<std::string, ClientFileInfo, std::less<>> byPath;

  std::filesystem::path archivePath() const { return dir / "client.zip"; }
  std::filesystem::path filePath(const ClientFileInfo& file) const { return dir / "files" / file.Path; }
  std::filesystem::path chunkIndexPath(const std::string& sha256) const { return dir / "chunks" / sha256; }
  std::filesystem::path blockSumsPath(const std::string& sha256) const { return dir / "blocks" / sha256; }
};

// The served text of a manifest: the signed members exactly as signed, then the unsigned ones (no
// "signature" member when the signature is empty).
std::string manifestDocument(const ClientManifest& manifest);

// Signs `manifest` (its version and file list) in place.
Status signManifest(ClientManifest& manifest, const Signer& signer);

struct PublishOptions {
  std::filesystem::path clientDir;
  std::filesystem::path dataDir;
  std::int64_t version = 0;  // 0: one more than the release being replaced (1 for the first)
  std::string archiveUrl;    // empty: the service names its own address when it serves the manifest
  bool storeUncompressed = false;
};

// Releases the client in `clientDir` (a given version lower than the published one is refused: the
// launcher would refuse that manifest): every regular file below it (paths with "/", sorted) with its
// SHA-256 and size, the chunk index of every file of at least 8 MiB, a ZIP of the whole folder (ZIP64 when needed), and the manifest signed with the
// service's key. The new release replaces the old one as a whole, so the service never serves a mix.
Result<ClientManifest> publishRelease(const PublishOptions& options, const Signer& signer);

// The launcher build the service distributes, kept in <data>/launcher: the executable and version.json, its
// signed version document.
inline std::filesystem::path launcherFilePath(const std::filesystem::path& dataDir) {
  return dataDir / "launcher" / "VarnokLauncher.exe";
}
inline std::filesystem::path launcherDocumentPath(const std::filesystem::path& dataDir) {
  return dataDir / "launcher" / "version.json";
}

// The served text of a version document: the signed members in their signed order, then "signature"
// (left out when empty).
std::string launcherVersionDocument(const LauncherVersionResponse& document);

// Signs the document (see launcherVersionSignedBytes) in place.
Status signLauncherVersion(LauncherVersionResponse& document, const Signer& signer);

// Publishes a launcher build: `executable` becomes the served executable (empty keeps the one there is), and
// a version document for `version` naming `downloadUrl`, with the executable's digest and size, signed, with
// a serial one higher than the last document published (1 for the first).
Result<LauncherVersionResponse> publishLauncher(const std::filesystem::path& dataDir, std::string_view executable,
                                                const std::string& version, const std::string& downloadUrl,
                                                const Signer& signer);

// The version document last published; none before the first.
Result<std::optional<LauncherVersionResponse>> publishedLauncher(const std::filesystem::path& dataDir);

// The content hosts' list the service serves, kept in <data>/hosts/hosts.json as served.
inline std::filesystem::path hostListPath(const std::filesystem::path& dataDir) {
  return dataDir / "hosts" / "hosts.json";
}

// Signs the list (see hostListSignedBytes) in place.
Status signHostList(HostList& list, const Signer& signer);

// Publishes a host list naming `hosts` (each with an address the launcher takes, else refused), signed, with
// a serial one higher than the last list published (1 for the first).
Result<HostList> publishHostList(const std::filesystem::path& dataDir, std::vector<ContentHost> hosts,
                                 const Signer& signer);

// The host list last published; none before the first.
Result<std::optional<HostList>> publishedHostList(const std::filesystem::path& dataDir);

// The release currently published in a data folder, re-read whenever the publisher has replaced it.
class ReleaseShelf {
 public:
  explicit ReleaseShelf(std::filesystem::path dataDir) : dir_(std::move(dataDir) / "release") {}
  // Null when nothing is published yet; an error when what is published cannot be read.
  Result<std::shared_ptr<const Release>> current();

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::shared_ptr<const Release> cached_;
  std::filesystem::file_time_type cachedTime_{};
};

}  // namespace varnok::devservice

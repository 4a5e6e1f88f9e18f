// varnok-publish: releases a client folder, or a launcher build, through the local service's data folder.
//
//   varnok-publish --data-dir DIR --client FOLDER [--version N] [--archive-url URL] [--store]
//   varnok-publish --data-dir DIR --launcher EXE --launcher-version TEXT --download-url URL
//   varnok-publish --data-dir DIR --hosts FILE
//
// Lists every file with its SHA-256 and size, zips the folder (ZIP64 when needed; --store leaves the
// entries uncompressed), signs the manifest with DIR/signing and puts the release in DIR/release, where
// a running service picks it up with its next request. Without --archive-url the service names its own
// address for the archive. A version lower than the published one is refused.
//
// A launcher build: EXE becomes the served executable, and the version document naming TEXT, URL and the
// executable's SHA-256 and size is signed with DIR/signing, its serial one higher than the last one's.
// Either way the content tree in DIR/content gets what the release names, each entry by its digest.
//
// A host list: FILE holds the content hosts as a JSON list of {"url", "priority", "region"}; the list the
// service serves is signed with DIR/signing, its serial one higher than the last one's.

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>

#include "files.h"
#include "keys.h"
#include "release.h"

using namespace varnok;
using namespace varnok::devservice;

namespace {

int usage(const std::string& problem) {
  std::cerr << "varnok-publish: " << problem << "\n"
            << "usage: varnok-publish --data-dir DIR --client FOLDER [--version N] [--archive-url URL] [--store]\n"
               "       varnok-publish --data-dir DIR --launcher EXE --launcher-version TEXT --download-url URL\n"
               "       varnok-publish --data-dir DIR --hosts FILE\n";
  return 2;
}

int publishLauncherBuild(const PublishOptions& options, const std::filesystem::path& executable,
                         const std::string& version, const std::string& url) {
  if (version.empty() || url.empty()) return usage("--launcher needs --launcher-version and --download-url");
  auto content = readFile(executable);
  if (!content) return std::cerr << "varnok-publish: " << content.error().text() << "\n", 1;
  if (content->empty()) return usage(executable.string() + " is empty");
  auto signer = Signer::loadOrCreate(options.dataDir);
  if (!signer) return std::cerr << "varnok-publish: " << signer.error().text() << "\n", 1;
  auto document = publishLauncher(options.dataDir, *content, version, url, *signer);
  if (!document) return std::cerr << "varnok-publish: " << document.error().text() << "\n", 1;
  std::cout << "published launcher " << document->Version << " (serial " << document->Serial << "): "
            << document->Size << " bytes, sha256 " << document->Checksum << std::endl;
  return 0;
}

int publishHosts(const PublishOptions& options, const std::filesystem::path& file) {
  auto text = readFile(file);
  if (!text) return std::cerr << "varnok-publish: " << text.error().text() << "\n", 1;
  auto read = decodeHostList("{\"hosts\":" + *text + "}");
  if (!read) return std::cerr << "varnok-publish: " << file.string() << ": " << read.error().text() << "\n", 1;
  auto signer = Signer::loadOrCreate(options.dataDir);
  if (!signer) return std::cerr << "varnok-publish: " << signer.error().text() << "\n", 1;
  auto list = publishHostList(options.dataDir, std::move(read->hosts), *signer);
  if (!list) return std::cerr << "varnok-publish: " << list.error().text() << "\n", 1;
  std::cout << "published host list (serial " << list->serial << "): " << list->hosts.size() << " hosts" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  PublishOptions options;
  std::filesystem::path launcher, hosts;
  std::string launcherVersion, downloadUrl;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--store") {
      options.storeUncompressed = true;
      continue;
    }
    if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
    std::string_view value = argv[++i];
    if (arg == "--data-dir") {
      options.dataDir = value;
    } else if (arg == "--client") {
      options.clientDir = value;
    } else if (arg == "--launcher") {
      launcher = value;
    } else if (arg == "--hosts") {
      hosts = value;
    } else if (arg == "--launcher-version") {
      launcherVersion = value;
    } else if (arg == "--download-url") {
      downloadUrl = value;
    } else if (arg == "--archive-url") {
      options.archiveUrl = value;
    } else if (arg == "--version") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.version);
      if (ec != std::errc() || end != value.data() + value.size() || options.version <= 0)
        return usage("--version needs a positive number");
    } else {
      return usage("unknown argument " + std::string(arg));
    }
  }
  if (options.dataDir.empty()) return usage("--data-dir is required");
  if (!hosts.empty()) return publishHosts(options, hosts);
  if (!launcher.empty()) return publishLauncherBuild(options, launcher, launcherVersion, downloadUrl);
  if (options.clientDir.empty()) return usage("--client, --launcher or --hosts is required");

  auto signer = Signer::loadOrCreate(options.dataDir);
  if (!signer) return std::cerr << "varnok-publish: " << signer.error().text() << "\n", 1;
  auto manifest = publishRelease(options, *signer);
  if (!manifest) return std::cerr << "varnok-publish: " << manifest.error().text() << "\n", 1;
  std::cout << "published version " << manifest->Version << ": " << manifest->TotalFiles << " files, archive "
            << manifest->ArchiveSize << " bytes, sha256 " << manifest->ArchiveSHA256 << std::endl;
  return 0;
}

/*
 * Keeps the accepted manifest as a file and its version in the user registry, and hands the file
 * back only when it agrees with both the signer's key and that version. Accepting relies on the
 * caller having checked the signature. Both readers go through readStored, which repeats the
 * checks on each call and returns the parsed form and the raw bytes from a single read.
 */
#include "update/verified_manifest.h"

#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "common/files.h"
#include "common/highest_accepted.h"
#include "log/log.h"
#include "service/update_service.h"
#include "settings/settings.h"
#include "update/client_paths.h"
#include "update/manifest_decode.h"
#include "update/verify_manifest.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStoredName = "verified_manifest.json";

fs::path storedPath(const platform::Folders& folders) { return launcherDataFolder(folders) / kStoredName; }

}  // namespace

Status acceptVerifiedManifest(platform::Platform& platform, const ClientManifest& manifest, std::string_view body) {
  auto& registry = platform.userRegistry;
  auto highest = highestAccepted(registry, kManifestVersionName);
  if (!highest) return fail(highest.error());
  // The outer result tells whether the lookup worked, the inner optional whether a version was
  // ever recorded. After 7, version 6 is refused but 7 passes again.
  if (*highest && manifest.Version < **highest)
    return fail(fmt::format("устаревший манифест: версия {} ниже уже принятой {}", manifest.Version, **highest));
  // Recorded before the document is written: if the write of a newer manifest then fails, an older
  // stored one falls below the recorded version and readStored refuses it.
  if (auto recorded = recordAccepted(registry, kManifestVersionName, manifest.Version); !recorded)
    return fail(recorded.error());
  const fs::path stored = storedPath(platform.folders);
  if (auto made = makeDirs(stored.parent_path(), fs::perms(0700)); !made) return made;
  return writeWholeFile(stored, body, fs::perms(0600));
}

namespace {

struct Stored {
  ClientManifest manifest;
  std::string body;
};

Result<Stored> readStored(platform::Platform& platform) {
  const fs::path stored = storedPath(platform.folders);
  std::ifstream in(stored, std::ios::binary);
  if (!in) return fail("нет проверенного манифеста: сначала нужна проверка файлов клиента");
  std::stringstream text;
  text << in.rdbuf();
  std::string body = text.str();
  auto manifest = decodeManifest(body, kManifestAll);
  if (!manifest) return fail(Error::wrap("сохранённый манифест не читается", manifest.error()));
  // The signature covers a re-encoding of the decoded version and file list, not the stored bytes,
  // so decoding has to come first.
  auto valid = verifyManifest(manifestSignedBytes(*manifest), manifest->Signature, manifestSignerKey());
  if (!valid || !*valid) return fail("подпись сохранённого манифеста недействительна");
  auto highest = highestAccepted(platform.userRegistry, kManifestVersionName);
  if (!highest) return fail(highest.error());
  // Unlike acceptance, a missing record is a refusal here.
  if (!*highest || manifest->Version < **highest)
    return fail(fmt::format("сохранённый манифест устарел: версия {}", manifest->Version));
  return Stored{std::move(*manifest), std::move(body)};
}

}  // namespace

Result<ClientManifest> lastVerifiedManifest(platform::Platform& platform) {
  auto stored = readStored(platform);
  if (!stored) return fail(stored.error());
  return std::move(stored->manifest);
}

Result<std::string> lastVerifiedManifestBytes(platform::Platform& platform) {
  auto stored = readStored(platform);
  if (!stored) return fail(stored.error());
  return std::move(stored->body);
}

std::map<std::string, std::string> listedDigests(const ClientManifest& manifest) {
  std::map<std::string, std::string> digests;
  // No list gives an empty map; paths that share a lookup key keep the last digest.
  if (manifest.Files)
    for (const ClientFileInfo& file : *manifest.Files) digests[lookupKey(file.Path)] = file.SHA256;
  return digests;
}

}  // namespace varnok

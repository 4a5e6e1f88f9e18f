#include "update/client_update.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "page/stage_events.h"
#include "base/text_path.h"
#include "common/crypto.h"
#include "common/files.h"
#include "environment/runtime_dirs.h"
#include "log/log.h"
#include "service/endpoints.h"
#include "settings/settings.h"
#include "update/cleanup.h"
#include "update/client_paths.h"
#include "update/manifest_decode.h"
#include "update/verified_manifest.h"
#include "update/verify_manifest.h"

namespace varnok {

namespace fs = std::filesystem;

namespace {

constexpr const char* kContext = "check_update";

// What the comparison found for one manifest entry. Entries are compared in parallel; the findings are
// then taken in manifest order, so the list and the log read as if the entries were examined one by one.
struct Finding {
  enum Kind { Skip, Fetch, FetchAccessError, FetchMismatch } kind = Skip;
  std::string fullPath;  // for an access error: where, and why
  std::string cause;
};
const Finding kSkip{Finding::Skip, {}, {}};
const Finding kFetch{Finding::Fetch, {}, {}};

Finding compareEntry(const fs::path& gameFolder, const ClientFileInfo& entry, const ReadProgress& onRead) {
  auto target = clientFilePath(gameFolder, entry.Path);
  if (!target) return kFetch;  // the download refuses it with its own error
  // A link in a listed file's place is not that file, whatever it points to: the download replaces it.
  std::error_code linkQuery;
  if (platform::entryKind(*target, linkQuery) == platform::EntryKind::link) return kFetch;
  PathStatus status = pathStatus(*target);
  if (isInstallOnceFile(entry.Path)) return status.exists() ? kSkip : kFetch;
  if (!status.exists()) {
    // A file standing where a folder of the path should be counts as absence, as on the players' systems.
    if (status.missing() || status.error == std::errc::not_a_directory) return kFetch;
    return {Finding::FetchAccessError, toText(*target), status.error.message()};
  }
  if (status.isDir || static_cast<std::int64_t>(status.size) != entry.Size) return kFetch;
  auto digest = sha256File(*target, onRead);
  if (!digest) return kFetch;
  if (*digest == entry.SHA256) return kSkip;
  return {Finding::FetchMismatch, {}, {}};
}

// Compares every entry with the game folder. Hashing is what a check costs, so a few workers share the
// entries: each takes the next unclaimed one, so one large file does not hold up the rest. The page is told
// the bytes checked against the listed sizes: a count of files would stand still while one large file is
// read, and on a hard disk that takes seconds. An entry that needs no reading counts as checked at once.
std::vector<Finding> compareAll(EventSink* shell, const fs::path& gameFolder,
                                const std::vector<ClientFileInfo>& files) {
  std::int64_t listed = 0;
  for (const ClientFileInfo& entry : files)
    if (!isRuntimeMTAFile(entry.Path)) listed += std::max<std::int64_t>(entry.Size, 0);
  StageCounter checking(shell, "checking", "bytes", listed);
  checking.report();

  std::vector<Finding> findings(files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      const ClientFileInfo& entry = files[i];
      if (isRuntimeMTAFile(entry.Path)) {
        findings[i] = kSkip;
        continue;
      }
      std::int64_t read = 0;
      findings[i] = compareEntry(gameFolder, entry, [&](std::size_t bytes) {
        read += static_cast<std::int64_t>(bytes);
        checking.advance(static_cast<std::int64_t>(bytes));
      });
      // What was not read of the listed size (a missing file, a different size, a failed read) is settled too.
      if (read < entry.Size) checking.advance(entry.Size - read);
    }
  };
  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, files.size()));
  std::vector<std::jthread> pool;
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  pool.clear();  // joins the workers: every finding and every byte is in before the final count
  checking.report();
  return findings;
}

UpdateCheckResult answer(std::string status, std::string message) {
  UpdateCheckResult result;
  result.Status = std::move(status);
  result.Message = std::move(message);
  return result;
}

}  // namespace

Result<UpdateCheckResult> checkClientUpdate(platform::Platform& platform, EventSink* shell,
                                            const UpdateService& service) {
  auto gameFolder = chosenGameFolder(platform.folders);
  if (!gameFolder) {
    logf("Ошибка 1 {}", gameFolder.error().text());
    service.report(kContext, "Не удалось получить папку игры", &gameFolder.error());
    return fail(gameFolder.error());
  }

  // The status is not looked at: whatever body comes back is taken as the manifest, so an error page
  // fails at decoding or at the signature.
  bool answered = false;
  std::string body;
  BodyHandler handler{[&](const HttpResponse&) -> Status {
                        answered = true;
                        return {};
                      },
                      [&](std::string_view data) -> Status {
                        body.append(data);
                        return {};
                      }};
  HttpRequest request;
  request.url = service.baseURL + endpoints::kClientManifest;
  auto response = service.client.stream(request, handler);
  if (!response && !answered) {
    logf("Ошибка 2 {}", response.error().text());
    service.report(kContext, "Backend недоступен", &response.error());
    return fail(response.error());
  }
  if (!response) {
    logf("Ошибка 4 {}", response.error().text());
    return fail(response.error());
  }

  auto signedPart = decodeManifest(body, kManifestSigned);
  if (!signedPart) {
    logf("Ошибка 5 {}", signedPart.error().text());
    return fail(signedPart.error());
  }
  // A signature that is missing, null, not a string or unreadable counts as missing.
  auto signaturePart = decodeManifest(body, kManifestSignature);
  std::string signature = signaturePart ? signaturePart->Signature : std::string();
  if (signature.empty()) {
    logf("Ошибка: подпись отсутствует или неверный формат");
    service.report(kContext, "Подпись манифеста отсутствует", nullptr);
    return fail("подпись отсутствует");
  }
  logf("verifyManifest: signatureHex={}", signature);
  logf("verifyManifest: publicKeyHex={}", service.signerPublicKeyHex);
  auto valid = verifyManifest(manifestSignedBytes(*signedPart), signature, service.signerPublicKeyHex);
  if (!valid) {
    logf("Ошибка 7 {}", valid.error().text());
    return fail(valid.error());
  }
  if (!*valid) {
    logf("Ошибка: подпись манифеста недействительна");
    service.report(kContext, "Недействительная подпись манифеста", nullptr);
    return fail("подпись манифеста недействительна");
  }

  auto manifest = decodeManifest(body, kManifestAll);
  if (!manifest) {
    logf("Ошибка 3 {}", manifest.error().text());
    return fail(manifest.error());
  }
  // Nothing is fetched or removed on the word of a manifest older than one already accepted.
  if (auto accepted = acceptVerifiedManifest(platform, *manifest, body); !accepted) {
    logf("Ошибка: {}", accepted.error().text());
    service.report(kContext, "Манифест отклонён", &accepted.error());
    return fail(accepted.error());
  }
  const std::vector<ClientFileInfo> files = manifest->Files.value_or(std::vector<ClientFileInfo>{});
  if (files.empty()) {
    logf("Манифест пустой — сервер не отдаёт список файлов");
    return answer("error", "Сервер не вернул список файлов. Обратитесь в поддержку.");
  }

  UpdateCheckResult result;
  std::vector<Finding> findings = compareAll(shell, toPath(*gameFolder), files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Finding& found = findings[i];
    if (found.kind == Finding::FetchAccessError) logf("Ошибка доступа к {}: {}", found.fullPath, found.cause);
    if (found.kind == Finding::FetchMismatch) logf("Хеш не совпадает для {}, будет перекачан", files[i].Path);
    if (found.kind != Finding::Skip) result.Files.push_back(files[i]);
  }

  if (auto cleaned = cleanupFiles(shell, service, *gameFolder, files); !cleaned)
    logf("Ошибка очистки: {}", cleaned.error().text());
  if (auto ensured = ensureRuntimeDirs(*gameFolder); !ensured)
    logf("Ошибка создания runtime-папок: {}", ensured.error().text());

  if (result.Files.empty()) return answer("ok", "Ready for game");
  result.Status = "update_available";
  result.Message = "Need update";
  result.TotalFiles = static_cast<std::int64_t>(files.size());
  result.ArchiveURL = manifest->ArchiveURL;
  result.ArchiveSHA256 = manifest->ArchiveSHA256;
  result.ArchiveSize = manifest->ArchiveSize;
  return result;
}

}  // namespace varnok

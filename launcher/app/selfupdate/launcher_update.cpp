#include "selfupdate/launcher_update.h"

#include <optional>

#include <fmt/core.h>

#include "config/version.h"
#include "base/text_path.h"
#include "common/files.h"
#include "common/url.h"
#include "config/deployment.h"
#include "hosts/content_sources.h"
#include "log/log.h"
#include "selfupdate/replace_launcher.h"
#include "service/endpoints.h"
#include "service/http_client.h"
#include "settings/settings.h"
#include "system/system_job_request.h"
#include "transfer/file_sink.h"
#include "transfer/partial_file.h"
#include "transfer/transfer.h"
#include "transfer/validators.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReportContext = "launcher_update";
// Under the launcher's data folder: the update being downloaded, with the version document it is checked
// against.
constexpr const char* kStagingFolderName = "launcher-update";

// A host's bytes must be the signed build's before they are kept: a host that sends others is dropped and the
// next one asked. What the service sends is checked once staged, as it always was, so that a wrong build from
// it is reported as an update that did not verify.
class HostBytesCheck final : public Validator {
 public:
  explicit HostBytesCheck(std::string digest) : digest_(std::move(digest)) {}
  void checking(bool host) { host_ = host; }
  void restart() override { digest_.restart(); }
  Status take(std::string_view data) override { return host_ ? digest_.take(data) : Status{}; }
  Status finish() override { return host_ ? digest_.finish() : Status{}; }

 private:
  Sha256Check digest_;
  bool host_ = false;
};

// The executable, saved into `path`, never more than the signed size: from the content hosts by its signed
// digest (launcher/<sha256>.exe), the best first and on from the next at the byte where one failed, the
// service's address last. Returns the answer's status: only a 200 saves anything, or a 206 with the rest of
// what a host sent before it failed.
Result<long> downloadExecutable(const UpdateService& service, const LauncherVersionResponse& document,
                                const fs::path& path) {
  const std::int64_t signedSize = document.Size;
  FileSink sink(path, nullptr);
  LengthCheck size(signedSize, signedSize);
  HostBytesCheck hostBytes(document.Checksum);
  ContentSources sources(service);
  // A document whose digest names no entry of the content tree can only be had from the service.
  const HostedRequest request{
      .path = isDigestName(document.Checksum) ? "launcher/" + document.Checksum + ".exe" : std::string(),
      .serviceURL = document.DownloadURL};
  HostedEnd hosted = sources.fetch(
      request, sink, {&size, &hostBytes}, {},
      [&]() -> Status {
        sink.remove();
        return {};
      },
      [&](const std::string&, bool fromHost) { hostBytes.checking(fromHost); });
  const TransferEnd& end = hosted.end;
  switch (end.kind) {
    case TransferEnd::Kind::done:
      break;
    case TransferEnd::Kind::status:
      return end.status;
    case TransferEnd::Kind::unanswered:
      service.report(kReportContext, "Не удалось скачать обновление лаунчера", &*end.error);
      return fail(Error::wrap("ошибка скачивания обновления", *end.error));
    case TransferEnd::Kind::refused:
      if (size.length() > signedSize)
        return fail(Error::wrap("ошибка сохранения обновления",
                                Error(fmt::format("обновление лаунчера больше подписанного размера ({} байт)", signedSize))));
      return fail(fmt::format("обновление лаунчера не того размера: {} байт, подписано {}", size.length(), signedSize));
    case TransferEnd::Kind::sink:
      if (sink.failedStep() == FileSink::Step::folder || sink.failedStep() == FileSink::Step::open)
        return fail(Error::wrap("не удалось создать временный файл", *end.error));
      return fail(Error::wrap("ошибка сохранения обновления", *end.error));
    case TransferEnd::Kind::broken:
      return fail(Error::wrap("ошибка сохранения обновления", *end.error));
  }
  if (auto closed = sink.close(); !closed) return fail(Error::wrap("ошибка сохранения обновления", closed.error()));
  logf("Обновление лаунчера {} скачано с {}", document.Version, hosted.fromHost ? hosted.source : service.baseURL);
  return end.status;
}

// The staging folder in the player's data folder, made anew for each update. Whatever stands in its
// place goes first: a link is removed itself, never followed.
Result<fs::path> freshStagingFolder(const platform::Folders& folders) {
  const fs::path staging = launcherDataFolder(folders) / kStagingFolderName;
  removeTree(staging);
  if (auto made = makeDirs(staging, fs::perms(0700), staging); !made)
    return fail(Error::wrap("нет папки для обновления", made.error()));
  return staging;
}

HttpRequest versionRequest(const UpdateService& service) {
  HttpRequest request;
  request.url = service.baseURL + endpoints::kLauncherVersion;
  return request;
}

// The served version document, decoded and accepted. `refused` tells a document that was there but did not
// pass (it counts as no update) from one that could not be had.
struct Served {
  std::optional<LauncherVersionResponse> document;
  std::string body;                 // the document's bytes as served
  std::optional<Error> unanswered;  // no answer
  std::optional<Error> unreadable;  // an answer that is no version document
  std::optional<Error> refused;
};

Served fetchVersion(platform::Registry& userRegistry, const UpdateService& service) {
  Served served;
  auto response = service.client.fetch(versionRequest(service));
  if (!response) {
    served.unanswered = response.error();
    return served;
  }
  auto document = decodeLauncherVersion(response->body);
  if (!document) {
    served.unreadable = document.error();
    return served;
  }
  if (auto accepted = acceptLauncherVersion(userRegistry, *document, service.signerPublicKeyHex); !accepted) {
    logf("⚠️ Обновление лаунчера отклонено, остаётся версия {}: {}",
         Version, accepted.error().text());
    service.report(kReportContext, "Документ версии лаунчера отклонён", &accepted.error());
    served.refused = accepted.error();
    return served;
  }
  served.document = std::move(*document);
  served.body = std::move(response->body);
  return served;
}

// The administrator's route, for a launcher in a folder the player can't write: the system program checks the
// staged build again on its own and puts it in place of the launcher installed beside it, which is then
// started as the player.
Status replaceBySystemProgram(platform::Platform& platform, const fs::path& staging, const fs::path& launcher) {
  logf("Папка лаунчера {} закрыта для записи: лаунчер заменит системная программа", toText(launcher.parent_path()));
  auto ran = runSystemJob(platform, "update-launcher", toText(staging));
  if (!ran) return fail(Error::wrap("не удалось запустить обновление лаунчера", ran.error()));
  switch (ran->end) {
    case SystemJobOutcome::End::declined:
      return fail(
          fmt::format("лаунчер не обновлён: запуск с правами администратора не разрешён, остаётся версия {}", Version));
    case SystemJobOutcome::End::failed:
      return fail(
          fmt::format("лаунчер не обновлён (код {}){}", ran->exitCode, ran->reason.empty() ? "" : ": " + ran->reason));
    case SystemJobOutcome::End::done:
      break;
  }
  return startNewLauncher(launcher.parent_path() / kLauncherFileName, platform.processes);
}

}  // namespace

UpdateService launcherService(UpdateService service) {
  service.signerPublicKeyHex = launcherSignerKey();
  return service;
}

Result<UpdateCheckResult> checkLauncherUpdate(platform::Platform& platform, const UpdateService& service) {
  Served served = fetchVersion(platform.userRegistry, service);
  if (served.unanswered) {
    logf("Ошибка проверки обновлений лаунчера: {}", served.unanswered->text());
    return fail("не удалось проверить обновления лаунчера");
  }
  if (served.unreadable) {
    logf("Ошибка чтения ответа от сервера обновлений: {}", served.unreadable->text());
    return fail(*served.unreadable);
  }
  UpdateCheckResult result;
  result.Status = "ok";
  if (served.refused) {
    result.Message = "Лаунчер не обновлён: " + served.refused->text();
    return result;
  }
  logf("🔍 Текущая версия лаунчера: '{}'", Version);
  logf("🔍 Версия на сервере: '{}' (серийный номер {})", served.document->Version, served.document->Serial);
  logf("🔍 Скачать с: {}", served.document->DownloadURL);
  if (served.document->Version == Version) {
    result.Message = "Лаунчер актуален";
  } else {
    result.Status = "update_available";
    result.Message = "Доступна новая версия лаунчера: " + served.document->Version;
  }
  return result;
}

Status performLauncherUpdate(platform::Platform& platform, const UpdateService& service) {
  Served served = fetchVersion(platform.userRegistry, service);
  if (served.unanswered) return fail(Error::wrap("не удалось получить информацию об обновлении", *served.unanswered));
  if (served.unreadable) return fail(Error::wrap("неверный ответ сервера", *served.unreadable));
  if (served.refused) return fail(*served.refused);
  const LauncherVersionResponse& document = *served.document;
  if (document.DownloadURL.empty()) return fail("сервер не указал ссылку на скачивание");
  if (auto usable = checkRequestURL(document.DownloadURL); !usable)
    return fail(Error::wrap("неверная ссылка на скачивание", usable.error()));

  auto launcher = platform.processes.executablePath();
  if (!launcher) return fail(Error::wrap("не удалось получить путь к текущему exe", launcher.error()));
  auto staging = freshStagingFolder(platform.folders);
  if (!staging) return fail(staging.error());
  auto refuse = [&](const Error& why) {
    removeTree(*staging);
    return fail(why);
  };
  if (auto written = writeWholeFile(*staging / kStagedVersionName, served.body, fs::perms(0600)); !written)
    return refuse(Error::wrap("ошибка сохранения обновления", written.error()));
  auto status = downloadExecutable(service, document, *staging / kStagedExecutableName);
  if (!status) return refuse(status.error());
  if (*status != 200 && *status != 206) return refuse(Error(fmt::format("обновление лаунчера не скачалось: сервер вернул {}", *status)));
  // Checked here first, so nobody is asked to install what would be refused.
  if (auto held = holdStagedLauncher(*staging, *launcher, document); !held) {
    service.report(kReportContext, "Обновление лаунчера не прошло проверку", &held.error());
    return refuse(held.error());
  } else {
    logf("Обновление лаунчера {} проверено: {}", document.Version, (*held)->proof());
  }

  // The staging folder goes only once whatever replaces the launcher has ended.
  Status replaced;
  if (canReplaceInPlace(*launcher))
    replaced =
        replaceAndStart(*staging, *launcher, platform.userRegistry, service.signerPublicKeyHex, platform.processes);
  else
    replaced = replaceBySystemProgram(platform, *staging, *launcher);
  removeTree(*staging);
  return replaced;
}

}  // namespace varnok

#include "selfupdate/launcher_update.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "app/app.h"
#include "app/version.h"
#include "base/text_path.h"
#include "common/files.h"
#include "common/url.h"
#include "config/deployment.h"
#include "log/log.h"
#include "selfupdate/update_script.h"
#include "service/http_client.h"
#include "update/update_service.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVersionPath = "/api/v1/launcher/version";
constexpr const char* kNewExecutableName = "varnop-launcher-update.exe";
constexpr const char* kReportContext = "launcher_update";

// How the replacement script is written and started on this system: its text, and the variables its
// process carries besides the launcher's own environment.
struct ScriptKind {
  const char* fileName;
  std::string (*text)(const std::string& newExecutable, const std::string& launcher);
  std::vector<std::string> (*environment)(const std::string& newExecutable, const std::string& launcher);
  const char* interpreter;
  std::vector<std::string> leadingArgs;
};

// Never destroyed: an update may still be starting its script while the process exits.
#ifdef _WIN32
const ScriptKind& kScript = *new ScriptKind{"launcher_update.bat",
                                            [](const std::string&, const std::string&) { return batchUpdateScript(); },
                                            &batchUpdateEnvironment,
                                            "cmd",
                                            {"/c"}};
#else
const ScriptKind& kScript =
    *new ScriptKind{"launcher_update.sh",
                    &shellUpdateScript,
                    [](const std::string&, const std::string&) { return std::vector<std::string>{}; },
                    "/bin/sh",
                    {}};
#endif

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The executable as served, saved into `path`, never more than the signed size.
Result<long> downloadExecutable(const UpdateService& service, const std::string& url, std::int64_t signedSize,
                                const fs::path& path) {
  std::FILE* file = platform::openFile(path, "wb");
  if (!file)
    return fail(
        Error::wrap("не удалось создать временный файл", Error(fmt::format("open {}: {}", toText(path), errnoText()))));
  long status = 0;
  std::int64_t received = 0;
  bool answered = false;
  BodyHandler handler{
      .onHead = [&](const HttpResponse& head) -> Status {
        answered = true;
        status = head.status;
        return {};
      },
      .onData = [&](std::string_view data) -> Status {
        received += static_cast<std::int64_t>(data.size());
        if (status == 200 && received > signedSize)
          return fail(fmt::format("обновление лаунчера больше подписанного размера ({} байт)", signedSize));
        if (std::fwrite(data.data(), 1, data.size(), file) != data.size())
          return fail(fmt::format("write {}: {}", toText(path), errnoText()));
        return {};
      },
  };
  HttpRequest request;
  request.url = url;
  auto response = service.client.stream(request, handler);
  bool closed = std::fclose(file) == 0;
  if (!response && !answered) {
    service.report(kReportContext, "Не удалось скачать обновление лаунчера", &response.error());
    return fail(Error::wrap("ошибка скачивания обновления", response.error()));
  }
  if (!response) return fail(Error::wrap("ошибка сохранения обновления", response.error()));
  if (!closed)
    return fail(
        Error::wrap("ошибка сохранения обновления", Error(fmt::format("close {}: {}", toText(path), errnoText()))));
  if (status == 200 && received != signedSize)
    return fail(fmt::format("обновление лаунчера не того размера: {} байт, подписано {}", received, signedSize));
  return status;
}

// Programs checked for the update and held until the process ends: on Windows nothing can then write,
// rename or delete the new executable before the replacement script, which waits for this process to end,
// moves it. Never destroyed: the hold has to last as long as the process.
void keepUntilExit(std::unique_ptr<platform::HeldProgram> held) {
  static std::mutex mutex;
  static auto& kept = *new std::vector<std::unique_ptr<platform::HeldProgram>>;
  std::lock_guard lock(mutex);
  kept.push_back(std::move(held));
}

HttpRequest versionRequest(const UpdateService& service) {
  HttpRequest request;
  request.url = service.baseURL + kVersionPath;
  return request;
}

// The service the launcher's updates come from, and the key the version document must be signed with: the
// deployment's own launcher key when it names one, else the manifest's.
UpdateService launcherService(App& app) {
  UpdateService service = UpdateService::deployed(app);
  if (!deployment().launcherSignerPublicKeyHex.empty())
    service.signerPublicKeyHex = deployment().launcherSignerPublicKeyHex;
  return service;
}

// The served version document, decoded and accepted. `refused` tells a document that was there but did not
// pass (it counts as no update) from one that could not be had.
struct Served {
  std::optional<LauncherVersionResponse> document;
  std::optional<Error> unanswered;  // no answer
  std::optional<Error> unreadable;  // an answer that is no version document
  std::optional<Error> refused;
};

Served fetchVersion(App& app, const UpdateService& service) {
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
  if (auto accepted = acceptLauncherVersion(app.platform().userRegistry, *document, service.signerPublicKeyHex);
      !accepted) {
    logf("⚠️ Обновление лаунчера отклонено, остаётся версия {}: {}", Version, accepted.error().text());
    service.report(kReportContext, "Документ версии лаунчера отклонён", &accepted.error());
    served.refused = accepted.error();
    return served;
  }
  served.document = std::move(*document);
  return served;
}

}  // namespace

Result<UpdateCheckResult> App::CheckLauncherUpdate() { return checkLauncherUpdate(*this, launcherService(*this)); }

Status App::PerformLauncherUpdate() { return performLauncherUpdate(*this, launcherService(*this)); }

Result<UpdateCheckResult> checkLauncherUpdate(App& app, const UpdateService& service) {
  Served served = fetchVersion(app, service);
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

Status performLauncherUpdate(App& app, const UpdateService& service) {
  Served served = fetchVersion(app, service);
  if (served.unanswered)
    return fail(Error::wrap("не удалось получить информацию об обновлении", *served.unanswered));
  if (served.unreadable) return fail(Error::wrap("неверный ответ сервера", *served.unreadable));
  if (served.refused) return fail(*served.refused);
  const LauncherVersionResponse& document = *served.document;
  if (document.DownloadURL.empty()) return fail("сервер не указал ссылку на скачивание");
  if (auto usable = checkRequestURL(document.DownloadURL); !usable)
    return fail(Error::wrap("неверная ссылка на скачивание", usable.error()));

  // The new executable and the script go where only administrators can write: they run with those rights.
  auto folder = app.platform().folders.adminOnlyFolder();
  if (!folder) return fail(Error::wrap("нет папки для обновления", folder.error()));
  const fs::path newExecutable = *folder / kNewExecutableName;
  const fs::path script = *folder / kScript.fileName;
  // Whatever is there may carry permissions of its own: new files take the folder's.
  std::error_code ec;
  fs::remove(newExecutable, ec);
  fs::remove(script, ec);
  auto refuse = [&](const Error& why) {
    fs::remove(newExecutable, ec);
    return fail(why);
  };

  auto status = downloadExecutable(service, document.DownloadURL, document.Size, newExecutable);
  if (!status) return refuse(status.error());
  if (*status != 200) return refuse(Error(fmt::format("обновление лаунчера не скачалось: сервер вернул {}", *status)));
  auto launcher = app.platform().processes.executablePath();
  if (!launcher) return refuse(Error::wrap("не удалось получить путь к текущему exe", launcher.error()));
  // Checked while held, and held until this process ends (see keepUntilExit).
  platform::ProgramTrust trust;
  trust.sha256 = lower(document.Checksum);
  if (deployment().releaseSigned) {
    // A signed release is replaced only by what its own publisher signed.
    auto publisher = platform::programSigner(*launcher);
    if (!publisher) return refuse(Error::wrap("не удалось проверить подпись текущего лаунчера", publisher.error()));
    trust.signer = *publisher;
  }
  auto held = platform::holdVerifiedProgram(newExecutable, trust);
  if (!held) {
    Error why = Error::wrap("обновление лаунчера не прошло проверку", held.error());
    service.report(kReportContext, "Обновление лаунчера не прошло проверку", &why);
    return refuse(why);
  }
  logf("Обновление лаунчера {} проверено: {}", document.Version, (*held)->proof());
  keepUntilExit(std::move(*held));

  // The new executable runs with the rights the old one had; until it is verified it has none to run.
  fs::perms rights = fs::status(*launcher, ec).permissions();
  if (!ec) fs::permissions(newExecutable, rights, ec);
  if (ec) return fail(Error::wrap("ошибка сохранения обновления", Error(ec.message())));

  const std::string newText = toText(newExecutable), launcherText = toText(*launcher);
  if (auto written = writeWholeFile(script, kScript.text(newText, launcherText), fs::perms(0700)); !written)
    return fail(Error::wrap("не удалось создать скрипт обновления", written.error()));
  platform::ProcessCommand start;
  start.program = platform::systemProgram(kScript.interpreter);
  start.args = kScript.leadingArgs;
  start.args.push_back(toText(script));
  if (auto extra = kScript.environment(newText, launcherText); !extra.empty()) {
    start.env = app.platform().processes.environment();
    start.env.insert(start.env.end(), extra.begin(), extra.end());
  }
  start.hidden = true;
  if (auto started = app.platform().processes.startDetached(start); !started)
    return fail(Error::wrap("не удалось запустить скрипт обновления", started.error()));

  if (ShellContext* shell = app.ctx()) shell->quit();
  return {};
}

}  // namespace varnok

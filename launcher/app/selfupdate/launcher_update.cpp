#include "selfupdate/launcher_update.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/version.h"
#include "base/text_path.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/url.h"
#include "json/json_writer.h"
#include "log/log.h"
#include "selfupdate/update_script.h"
#include "service/http_client.h"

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

#ifdef _WIN32
const ScriptKind kScript{"launcher_update.bat",
                         [](const std::string&, const std::string&) { return batchUpdateScript(); },
                         &batchUpdateEnvironment,
                         "cmd",
                         {"/c"}};
#else
const ScriptKind kScript{"launcher_update.sh",
                         &shellUpdateScript,
                         [](const std::string&, const std::string&) { return std::vector<std::string>{}; },
                         "/bin/sh",
                         {}};
#endif

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string errnoText() { return std::strerror(errno); }

// The executable as served, saved into `path` with its digest taken on the way.
struct Download {
  long status = 0;
  std::string digest;
};

Result<Download> downloadExecutable(App& app, const std::string& url, const fs::path& path) {
  std::FILE* file = platform::openFile(path, "w+b");
  if (!file)
    return fail(
        Error::wrap("не удалось создать временный файл", Error(fmt::format("open {}: {}", toText(path), errnoText()))));
  Download download;
  Sha256 digest;
  bool answered = false;
  BodyHandler handler{
      .onHead = [&](const HttpResponse& head) -> Status {
        answered = true;
        download.status = head.status;
        return {};
      },
      .onData = [&](std::string_view data) -> Status {
        if (std::fwrite(data.data(), 1, data.size(), file) != data.size())
          return fail(fmt::format("write {}: {}", toText(path), errnoText()));
        digest.update(data.data(), data.size());
        return {};
      },
  };
  HttpRequest request;
  request.url = url;
  auto response = httpClient().stream(request, handler);
  bool closed = std::fclose(file) == 0;
  if (!response && !answered) {
    app.reportError(kReportContext, "Не удалось скачать обновление лаунчера", &response.error());
    return fail(Error::wrap("ошибка скачивания обновления", response.error()));
  }
  if (!response) return fail(Error::wrap("ошибка сохранения обновления", response.error()));
  if (!closed)
    return fail(
        Error::wrap("ошибка сохранения обновления", Error(fmt::format("close {}: {}", toText(path), errnoText()))));
  download.digest = digest.finishHex();
  return download;
}

// Only a complete 200 answer whose digest matches the served checksum may replace the launcher.
Status verify(const Download& download, const std::string& checksum) {
  if (download.status != 200)
    return fail(fmt::format("обновление лаунчера не скачалось: сервер вернул {}", download.status));
  if (checksum.empty()) return fail("сервер не указал контрольную сумму обновления лаунчера");
  if (download.digest != lower(checksum))
    return fail(
        fmt::format("контрольная сумма обновления лаунчера не совпала: got={} want={}", download.digest, checksum));
  return {};
}

HttpRequest versionRequest() {
  HttpRequest request;
  request.url = apiBaseURL() + kVersionPath;
  return request;
}

Result<std::string> textMember(const nlohmann::ordered_json& value, const std::string& key) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) return fail(fmt::format("поле {}: ожидается строка", key));
  return value.get<std::string>();
}

}  // namespace

Result<LauncherVersionResponse> decodeLauncherVersion(std::string_view body) {
  auto document = nlohmann::ordered_json::parse(sanitizeUtf8(body), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return fail("ответ сервера обновлений не JSON");
  LauncherVersionResponse response;
  if (document.is_null()) return response;
  if (!document.is_object()) return fail("ответ сервера обновлений должен быть объектом");
  for (const auto& [key, value] : document.items()) {
    std::string name = lower(key);
    std::string* member = name == "version"        ? &response.Version
                          : name == "download_url" ? &response.DownloadURL
                          : name == "checksum"     ? &response.Checksum
                                                   : nullptr;
    if (!member) continue;
    auto text = textMember(value, key);
    if (!text) return fail(text.error());
    if (!value.is_null()) *member = *text;
  }
  return response;
}

Result<UpdateCheckResult> App::CheckLauncherUpdate() {
  auto response = httpClient().fetch(versionRequest());
  if (!response) {
    logf("Ошибка проверки обновлений лаунчера: {}", response.error().text());
    return fail("не удалось проверить обновления лаунчера");
  }
  auto served = decodeLauncherVersion(response->body);
  if (!served) {
    logf("Ошибка чтения ответа от сервера обновлений: {}", served.error().text());
    return fail(served.error());
  }
  logf("🔍 Текущая версия лаунчера: '{}'", Version);
  logf("🔍 Версия на сервере: '{}'", served->Version);
  logf("🔍 Скачать с: {}", served->DownloadURL);
  UpdateCheckResult result;
  if (served->Version == Version) {
    result.Status = "ok";
    result.Message = "Лаунчер актуален";
  } else {
    result.Status = "update_available";
    result.Message = "Доступна новая версия лаунчера: " + served->Version;
  }
  return result;
}

Status App::PerformLauncherUpdate() {
  auto response = httpClient().fetch(versionRequest());
  if (!response) return fail(Error::wrap("не удалось получить информацию об обновлении", response.error()));
  auto served = decodeLauncherVersion(response->body);
  if (!served) return fail(Error::wrap("неверный ответ сервера", served.error()));
  if (served->DownloadURL.empty()) return fail("сервер не указал ссылку на скачивание");
  if (auto usable = checkRequestURL(served->DownloadURL); !usable)
    return fail(Error::wrap("неверная ссылка на скачивание", usable.error()));

  const fs::path folder = platform().folders.temp();
  const fs::path newExecutable = folder / kNewExecutableName;
  auto download = downloadExecutable(*this, served->DownloadURL, newExecutable);
  if (!download) return fail(download.error());
  if (auto verified = verify(*download, served->Checksum); !verified) {
    reportError(kReportContext, "Обновление лаунчера не прошло проверку", &verified.error());
    return verified;
  }

  auto launcher = platform().processes.executablePath();
  if (!launcher) return fail(Error::wrap("не удалось получить путь к текущему exe", launcher.error()));
  // The new executable runs with the rights the old one had; until it is verified it has none to run.
  std::error_code ec;
  fs::perms rights = fs::status(*launcher, ec).permissions();
  if (!ec) fs::permissions(newExecutable, rights, ec);
  if (ec) return fail(Error::wrap("ошибка сохранения обновления", Error(ec.message())));

  const fs::path script = folder / kScript.fileName;
  const std::string newText = toText(newExecutable), launcherText = toText(*launcher);
  if (auto written = writeWholeFile(script, kScript.text(newText, launcherText), fs::perms(0700)); !written)
    return fail(Error::wrap("не удалось создать скрипт обновления", written.error()));
  platform::ProcessCommand start;
  start.program = platform::systemProgram(kScript.interpreter);
  start.args = kScript.leadingArgs;
  start.args.push_back(toText(script));
  if (auto extra = kScript.environment(newText, launcherText); !extra.empty()) {
    start.env = platform().processes.environment();
    start.env.insert(start.env.end(), extra.begin(), extra.end());
  }
  start.hidden = true;
  if (auto started = platform().processes.startDetached(start); !started)
    return fail(Error::wrap("не удалось запустить скрипт обновления", started.error()));

  if (ShellContext* shell = ctx()) shell->quit();
  return {};
}

}  // namespace varnok

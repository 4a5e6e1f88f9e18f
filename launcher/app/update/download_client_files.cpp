#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/text_path.h"
#include "common/crypto.h"
#include "common/files.h"
#include "log/log.h"
#include "platform/platform.h"
#include "update/client_paths.h"
#include "update/update_service.h"

namespace varnok {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAttempts = 3;
constexpr std::size_t kBufferSize = 32 * 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// One call of DownloadClientFiles: what every file's transfer adds to and reports against.
struct Run {
  App& app;
  const UpdateService& service;
  fs::path gameFolder;
  std::int64_t total = 0;  // sum of the listed sizes
  std::int64_t done = 0;   // bytes received for the files already finished
  Clock::time_point start;

  void progress(std::int64_t received) const {
    if (total <= 0 || (received <= 0 && done <= 0)) return;
    ShellContext* shell = app.ctx();
    if (!shell) return;
    std::int64_t loaded = done + received;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    shell->emit("download:progress", progressPayload(loaded, total, seconds > 0 ? loaded / seconds : 0.0));
  }
};

// The path as the file endpoint's query value: every byte but letters, digits and - _ . ~ $ : @ is
// percent-encoded, "&", "+" and "=" too, so that no service reads the path cut short or with spaces.
std::string filesQueryValue(std::string_view path) {
  std::string encoded = percentEncode(path);
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    std::string_view triplet = std::string_view(encoded).substr(i, 3);
    if (triplet == "%24" || triplet == "%3A" || triplet == "%40") {
      out += triplet == "%24" ? '$' : triplet == "%3A" ? ':' : '@';
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One attempt at one file: request, write straight into the target, verify. Returns the bytes received.
Result<std::int64_t> downloadOnce(const Run& run, const ClientFileInfo& file, const fs::path& target,
                                  const std::string& url) {
  std::unique_ptr<std::FILE, FileCloser> out;
  std::vector<char> buffer;
  buffer.reserve(kBufferSize);
  std::int64_t received = 0;
  Clock::time_point lastStep;
  bool answered = false;
  std::optional<Error> stopped;  // why the handler ended the transfer

  auto flush = [&]() -> Status {
    if (buffer.empty()) return {};
    std::size_t size = buffer.size();
    std::size_t written = std::fwrite(buffer.data(), 1, size, out.get());
    buffer.clear();
    if (written == size) return {};
    logf("Ошибка записи файла {}: {}", file.Path, std::strerror(errno));
    return fail(fmt::format("не удалось записать файл {}", file.Path));
  };
  auto step = [&] {
    run.progress(received);
    lastStep = Clock::now();
  };

  BodyHandler handler{[&](const HttpResponse& head) -> Status {
                        answered = true;
                        if (head.status != 200) {
                          logf("Сервер вернул {} для {}", head.status, file.Path);
                          stopped = Error(fmt::format("сервер вернул ошибку {} для {}", head.status, file.Path));
                          return fail(*stopped);
                        }
                        if (auto made = makeDirs(target.parent_path(), std::filesystem::perms(0700)); !made) {
                          logf("Ошибка создания папки для {}: {}", file.Path, made.error().text());
                          stopped = Error(fmt::format("не удалось создать папку для {}", file.Path));
                          return fail(*stopped);
                        }
                        // Written in place: from here on the old content is gone.
                        out.reset(platform::openFile(target, "w+b"));
                        if (!out) {
                          logf("Ошибка создания файла {}: {}", file.Path, std::strerror(errno));
                          stopped = Error(fmt::format("не удалось создать файл {}", file.Path));
                          return fail(*stopped);
                        }
                        std::setvbuf(out.get(), nullptr, _IONBF, 0);  // our buffer is the only one
                        lastStep = Clock::now();
                        return {};
                      },
                      [&](std::string_view data) -> Status {
                        for (std::size_t taken = 0; taken < data.size();) {
                          std::size_t n = std::min(kBufferSize - buffer.size(), data.size() - taken);
                          buffer.insert(buffer.end(), data.data() + taken, data.data() + taken + n);
                          taken += n;
                          if (buffer.size() == kBufferSize) {
                            if (auto written = flush(); !written) {
                              stopped = written.error();
                              return written;
                            }
                          }
                        }
                        received += static_cast<std::int64_t>(data.size());
                        if (Clock::now() - lastStep > kProgressInterval) step();
                        return {};
                      }};

  HttpRequest request;
  request.url = url;
  auto response = run.service.client.stream(request, handler);
  if (stopped) {
    if (out) step();
    return fail(*stopped);
  }
  if (!response && !answered) {
    logf("Ошибка скачивания {}: {}", file.Path, response.error().text());
    return fail(fmt::format("не удалось скачать файл {}", file.Path));
  }
  // What arrived is in the file either way; a broken body ends the attempt after the last step.
  Status written = flush();
  step();
  if (!written) return fail(written.error());
  if (!response) return fail(fmt::format("ошибка скачивания {}", file.Path));

  if (!file.SHA256.empty() && file.SHA256 != "placeholder") {
    std::ifstream written(target, std::ios::binary);
    if (!written) return fail(fmt::format("не удалось открыть файл {} для проверки", file.Path));
    auto digest = sha256Stream(written);
    if (!digest) return fail(fmt::format("не удалось прочитать файл {} для проверки", file.Path));
    if (*digest != file.SHA256) return fail(fmt::format("файл {} скачан с ошибкой (не совпадает хеш)", file.Path));
  }
  return received;
}

// One file, up to three attempts, 500 ms after the first failure and 1,000 ms after the second.
Result<std::int64_t> downloadSingleFile(const Run& run, const ClientFileInfo& file) {
  auto target = clientFilePath(run.gameFolder, file.Path);
  if (!target) return fail(target.error());
  const std::string url = run.service.baseURL + "/api/v1/client/files?path=" + filesQueryValue(file.Path);
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto received = downloadOnce(run, file, *target, url);
    if (received) return received;
    logf("⚠️ {}: попытка {}/3 — {}", file.Path, attempt, received.error().text());
    last = received.error();
    if (attempt < kAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
  }
  return fail(Error::wrap(fmt::format("файл {} не скачан после 3 попыток", file.Path), *last));
}

}  // namespace

Status App::DownloadClientFiles(const std::vector<ClientFileInfo>& files) {
  return downloadClientFiles(*this, UpdateService::deployed(*this), files);
}

Status downloadClientFiles(App& app, const UpdateService& service, const std::vector<ClientFileInfo>& files) {
  auto gameFolder = app.GetGameFolder();
  if (!gameFolder) return fail("не удалось получить путь к игре");

  Run run{app, service, toPath(*gameFolder), 0, 0, Clock::now()};
  std::vector<const ClientFileInfo*> toFetch;
  for (const ClientFileInfo& file : files) {
    if (isRuntimeMTAFile(file.Path)) {
      logf("skip runtime MTA file: {}", file.Path);
      continue;
    }
    toFetch.push_back(&file);
    run.total += file.Size;
  }
  run.start = Clock::now();  // once the list and the total are made

  for (const ClientFileInfo* file : toFetch) {
    auto received = downloadSingleFile(run, *file);
    if (!received) {
      service.report("download_files", fmt::format("Не удалось скачать файл: {}", file->Path), &received.error());
      return fail(received.error());
    }
    run.done += *received;
  }

  if (auto finalized = app.FinalizeInstallation(*gameFolder); !finalized) {
    logf("Ошибка финализации установки: {}", finalized.error().text());
    return fail(Error::wrap("игра скачана, но не удалось завершить установку", finalized.error()));
  }
  return {};
}

}  // namespace varnok

// Times the client update against a running local service:
//
//   bench_client_update check    DATA_DIR HTTPS_PORT GAME_FOLDER   the update check over GAME_FOLDER
//   bench_client_update download DATA_DIR HTTPS_PORT GAME_FOLDER [THREADS]
//                                   every listed file into GAME_FOLDER, THREADS at once (default: the launcher's)
//   bench_client_update archive  DATA_DIR HTTPS_PORT GAME_FOLDER   the manifest's archive into GAME_FOLDER
//   bench_client_update app      DATA_DIR HTTPS_PORT GAME_FOLDER   the launcher's own check, then its download
//                                   of every listed file, both as the window asks for them (the content hosts
//                                   the service names included); only the download is timed, and the
//                                   launcher's log is kept beside the folder as GAME_FOLDER.launcher.log
//   bench_client_update scan     FILE                              the old file's scan of a delta update
//   bench_client_update limit    DATA_DIR HTTPS_PORT GAME_FOLDER THREADS FIRST CHANGE_AFTER SECOND
//                                   every listed file, THREADS at once, under a cap of FIRST МБ/с that becomes
//                                   SECOND МБ/с CHANGE_AFTER seconds into the download; prints the rates seen
//
// DATA_DIR is the service's data folder (its chain, pins and signing key). Prints the seconds taken and the
// check's answer; the platform is the test double, so nothing outside a temporary folder is touched.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "app/app.h"
#include "delta/chunk_index.h"
#include "delta/chunker.h"
#include "log/log.h"
#include "service/endpoints.h"
#include "service/http_client.h"
#include "service/update_service.h"
#include "settings/settings.h"
#include "support/fake_platform.h"
#include "transfer/speed_limit.h"
#include "update/client_update.h"

using namespace varnok;
namespace fs = std::filesystem;

// Cuts a file into chunks and takes each one's fast digest, as a delta update does with the old file.
int scan(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::int64_t bytes = 0, chunks = 0;
  auto started = std::chrono::steady_clock::now();
  auto cut = cutChunks(in, [&](std::int64_t, std::string_view data) -> Status {
    volatile std::uint64_t sink = fastDigest(data).low;
    (void)sink;
    bytes += static_cast<std::int64_t>(data.size());
    ++chunks;
    return {};
  });
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!cut) return std::cerr << "scan failed: " << cut.error().text() << "\n", 1;
  std::cout << "scan " << seconds << " s, " << bytes << " bytes, " << chunks << " chunks, "
            << static_cast<double>(bytes) / seconds / 1e9 << " GB/s\n";
  return 0;
}

// The download's progress as it came: when, and how many bytes by then.
class ProgressClock : public ShellContext {
 public:
  using Clock = std::chrono::steady_clock;
  void emit(const std::string& event, const std::string& payload) override {
    if (event != "download:progress") return;
    auto loaded = nlohmann::json::parse(payload).value("loaded", std::int64_t{0});
    std::lock_guard lock(mutex_);
    seen_.emplace_back(Clock::now(), loaded);
  }
  Result<std::string> pickFolder(const std::string&) override { return std::string(); }
  void setBackground(int, int, int, int) override {}
  void quit() override {}

  Clock::time_point first() {
    std::lock_guard lock(mutex_);
    return seen_.empty() ? Clock::time_point{} : seen_.front().first;
  }
  // The bytes by `at`, between the events around it.
  double loadedAt(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    auto after = std::find_if(seen_.begin(), seen_.end(), [&](const auto& e) { return e.first >= at; });
    if (after == seen_.begin()) return after == seen_.end() ? 0.0 : static_cast<double>(after->second);
    if (after == seen_.end()) return static_cast<double>(seen_.back().second);
    auto before = std::prev(after);
    double share = std::chrono::duration<double>(at - before->first) / (after->first - before->first);
    return static_cast<double>(before->second) + share * static_cast<double>(after->second - before->second);
  }
  // МБ/с from `from` for `seconds`.
  double rate(Clock::time_point from, double seconds) {
    auto until = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return (loadedAt(until) - loadedAt(from)) / seconds / kBytesPerMB;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::int64_t>> seen_;
};

// The listed files under a cap that changes mid-way. The rate under the first cap is measured over 20 s from
// the download's first second on; after the change, over the 5 s that start 2 s after it, and the first
// second-long stretch after the change whose rate is within 10 % of the new cap tells how soon it held.
int limited(App& app, platform::Platform& platform, const UpdateService& service, ProgressClock& progress,
            double first, double changeAfter, double second) {
  using namespace std::chrono;
  if (auto set = app.SetDownloadSpeedLimit(first); !set) return std::cerr << set.error().text() << "\n", 2;
  auto checked = checkClientUpdate(platform, &progress, service);
  if (!checked) return std::cerr << "check failed: " << checked.error().text() << "\n", 1;
  Status downloaded;
  std::thread download([&] { downloaded = downloadClientFiles(platform, &progress, service, checked->Files); });
  while (progress.first() == ProgressClock::Clock::time_point{}) std::this_thread::sleep_for(milliseconds(10));
  const auto start = progress.first();
  std::this_thread::sleep_until(start + duration_cast<steady_clock::duration>(duration<double>(changeAfter)));
  if (auto set = app.SetDownloadSpeedLimit(second); !set) return std::cerr << set.error().text() << "\n", 2;
  const auto changed = steady_clock::now();
  download.join();
  if (!downloaded) return std::cerr << "download failed: " << downloaded.error().text() << "\n", 1;
  const auto ended = steady_clock::now();
  if (ended - changed < seconds(8)) return std::cerr << "the download ended before the second cap was measured\n", 1;

  double settled = -1;
  for (double after = 0; after + 1 <= duration<double>(ended - changed).count(); after += 0.1) {
    double seen = progress.rate(changed + duration_cast<steady_clock::duration>(duration<double>(after)), 1.0);
    if (std::abs(seen - second) <= 0.1 * second) {
      settled = after;
      break;
    }
  }
  std::cout << std::fixed << std::setprecision(2) << "limit " << first << " " << progress.rate(start + seconds(1), 20.0) << " " << second << " "
            << progress.rate(changed + seconds(2), 5.0) << " " << settled << "\n";
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "scan") return scan(argv[2]);
  const bool limit = argc == 9 && std::string(argv[1]) == "limit";
  const std::string modes = " check download archive app ";
  if (!limit && (argc < 5 || argc > 6 || modes.find(" " + std::string(argv[1]) + " ") == std::string::npos)) {
    std::cerr << "usage: bench_client_update check|download|archive|app DATA_DIR HTTPS_PORT GAME_FOLDER [THREADS]\n"
                 "       bench_client_update limit DATA_DIR HTTPS_PORT GAME_FOLDER THREADS FIRST CHANGE_AFTER SECOND\n"
                 "       bench_client_update scan FILE\n";
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path data = argv[2];
  const fs::path game = fs::absolute(argv[4]);

  testing::FakePlatform fake;
  App app(fake.platform);
  initFileLogger(launcherDataFolder(fake.folders));
  testing::writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));
  if (argc >= 6) {
    if (auto set = app.SetDownloadThreads(std::stoll(argv[5])); !set)
      return std::cerr << set.error().text() << "\n", 2;
  }

  HttpClientOptions options;
  std::istringstream pins(testing::readFile(data / "tls/pins.txt"));
  for (std::string pin; std::getline(pins, pin);)
    if (!pin.empty()) options.pinnedKeyHashes.push_back(pin);
  options.extraRootCertPem = testing::readFile(data / "tls/root.pem");
  HttpClient client(options);
  std::string key = testing::readFile(data / "signing/public.hex");
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  useSignerForTesting(key);  // the download holds the page's list against the manifest the check kept
  UpdateService service{std::string("https://localhost:") + argv[3], client, key,
                        [](const std::string& context, const std::string& message, const Error* cause) {
                          std::cerr << "report " << context << ": " << message << (cause ? ": " + cause->text() : "")
                                    << "\n";
                        }};

  if (limit) {
    ProgressClock progress;
    return limited(app, fake.platform, service, progress, std::stod(argv[6]), std::stod(argv[7]), std::stod(argv[8]));
  }

  if (mode == "archive") {
    useServiceForTesting(service.baseURL, options);
    // As in the launcher, the archive follows a check: its files are compared with the manifest that check
    // verified.
    if (auto checked = checkClientUpdate(fake.platform, app.ctx(), service); !checked)
      return std::cerr << "check failed: " << checked.error().text() << "\n", 1;
    HttpRequest request;
    request.url = service.baseURL + endpoints::kClientManifest;
    auto response = client.fetch(request);
    if (!response) return std::cerr << "manifest: " << response.error().text() << "\n", 1;
    auto manifest = nlohmann::json::parse(response->body, nullptr, false);
    if (!manifest.is_object()) return std::cerr << "manifest: not JSON\n", 1;
    auto started = std::chrono::steady_clock::now();
    auto installed = app.DownloadAndExtractArchive(manifest.value("archive_url", ""), manifest.value("archive_sha256", ""),
                                                   manifest.value("archive_size", std::int64_t{0}));
    if (!installed) return std::cerr << "archive failed: " << installed.error().text() << "\n", 1;
    std::cout << "archive " << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
    return 0;
  }

  if (mode == "app") {
    useServiceForTesting(service.baseURL, options);
    auto checked = app.CheckClientUpdate();
    if (!checked) return std::cerr << "check failed: " << checked.error().text() << "\n", 1;
    auto started = std::chrono::steady_clock::now();
    auto downloaded = app.DownloadClientFiles(checked->Files);
    auto done = std::chrono::steady_clock::now();
    std::error_code kept;
    fs::copy_file(launcherDataFolder(fake.folders) / "launcher.log", game.string() + ".launcher.log",
                  fs::copy_options::overwrite_existing, kept);
    if (!downloaded) return std::cerr << "download failed: " << downloaded.error().text() << "\n", 1;
    std::cout << "download " << std::chrono::duration<double>(done - started).count() << " s, "
              << checked->Files.size() << " files\n";
    return 0;
  }

  auto started = std::chrono::steady_clock::now();
  auto checked = checkClientUpdate(fake.platform, app.ctx(), service);
  auto checkedAt = std::chrono::steady_clock::now();
  if (!checked) return std::cerr << "check failed: " << checked.error().text() << "\n", 1;
  if (mode == "check") {
    std::cout << "check " << std::chrono::duration<double>(checkedAt - started).count() << " s, " << checked->Status
              << ", " << checked->Files.size() << " files listed\n";
    return checked->Status == "ok" ? 0 : 1;
  }
  auto downloaded = downloadClientFiles(fake.platform, app.ctx(), service, checked->Files);
  auto done = std::chrono::steady_clock::now();
  if (!downloaded) return std::cerr << "download failed: " << downloaded.error().text() << "\n", 1;
  std::cout << "download " << std::chrono::duration<double>(done - checkedAt).count() << " s, "
            << checked->Files.size() << " files, " << app.GetDownloadThreads() << " at once\n";
  return 0;
}

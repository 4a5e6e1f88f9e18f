// Times the client update against a running local service:
//
//   bench_client_update check    DATA_DIR HTTPS_PORT GAME_FOLDER   the update check over GAME_FOLDER
//   bench_client_update download DATA_DIR HTTPS_PORT GAME_FOLDER [THREADS]
//                                   every listed file into GAME_FOLDER, THREADS at once (default: the launcher's)
//   bench_client_update archive  DATA_DIR HTTPS_PORT GAME_FOLDER   the manifest's archive into GAME_FOLDER
//   bench_client_update scan     FILE                              the old file's scan of a delta update
//
// DATA_DIR is the service's data folder (its chain, pins and signing key). Prints the seconds taken and the
// check's answer; the platform is the test double, so nothing outside a temporary folder is touched.

#include <chrono>
#include <fstream>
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

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "scan") return scan(argv[2]);
  const std::string modes = " check download archive ";
  if (argc < 5 || argc > 6 || modes.find(" " + std::string(argv[1]) + " ") == std::string::npos) {
    std::cerr << "usage: bench_client_update check|download|archive DATA_DIR HTTPS_PORT GAME_FOLDER [THREADS]\n"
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
  if (argc == 6) {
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

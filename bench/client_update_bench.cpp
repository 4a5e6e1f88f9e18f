// Times the client update against a running local service:
//
//   bench_client_update check    DATA_DIR HTTPS_PORT GAME_FOLDER   the update check over GAME_FOLDER
//   bench_client_update download DATA_DIR HTTPS_PORT GAME_FOLDER   every listed file into GAME_FOLDER
//
// DATA_DIR is the service's data folder (its chain, pins and signing key). Prints the seconds taken and the
// check's answer; the platform is the test double, so nothing outside a temporary folder is touched.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "log/log.h"
#include "settings/settings.h"
#include "support/fake_platform.h"
#include "update/update_service.h"

using namespace varnok;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 5 || (std::string(argv[1]) != "check" && std::string(argv[1]) != "download")) {
    std::cerr << "usage: bench_client_update check|download DATA_DIR HTTPS_PORT GAME_FOLDER\n";
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path data = argv[2];
  const fs::path game = fs::absolute(argv[4]);

  testing::FakePlatform fake;
  App app(fake.platform);
  initFileLogger(launcherDataFolder(fake.folders));
  testing::writeFile(launcherDataFolder(fake.folders) / "launcher_config.json", encodeSettings(game.string()));

  HttpClientOptions options;
  std::istringstream pins(testing::readFile(data / "tls/pins.txt"));
  for (std::string pin; std::getline(pins, pin);)
    if (!pin.empty()) options.pinnedKeyHashes.push_back(pin);
  options.extraRootCertPem = testing::readFile(data / "tls/root.pem");
  HttpClient client(options);
  std::string key = testing::readFile(data / "signing/public.hex");
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  UpdateService service{std::string("https://localhost:") + argv[3], client, key,
                        [](const std::string& context, const std::string& message, const Error* cause) {
                          std::cerr << "report " << context << ": " << message << (cause ? ": " + cause->text() : "")
                                    << "\n";
                        }};

  auto started = std::chrono::steady_clock::now();
  auto checked = checkClientUpdate(app, service);
  auto checkedAt = std::chrono::steady_clock::now();
  if (!checked) return std::cerr << "check failed: " << checked.error().text() << "\n", 1;
  if (mode == "check") {
    std::cout << "check " << std::chrono::duration<double>(checkedAt - started).count() << " s, " << checked->Status
              << ", " << checked->Files.size() << " files listed\n";
    return checked->Status == "ok" ? 0 : 1;
  }
  auto downloaded = downloadClientFiles(app, service, checked->Files);
  auto done = std::chrono::steady_clock::now();
  if (!downloaded) return std::cerr << "download failed: " << downloaded.error().text() << "\n", 1;
  std::cout << "download " << std::chrono::duration<double>(done - checkedAt).count() << " s, "
            << checked->Files.size() << " files\n";
  return 0;
}

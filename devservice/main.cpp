// devservice: the project's web service on loopback, for development, the demo and the tests.
//
//   devservice --data-dir DIR [--https-port N] [--http-port N] [--launcher-version V] [--launcher-file EXE]
//              [--max-failed-logins N] [--cors-origin ORIGIN]... [--init-only]
//
// On first start it makes DIR/tls (a root -> intermediate -> leaf chain for 127.0.0.1 and localhost, and
// pins.txt) and DIR/signing (the manifest key, public.hex). It prints the pins and the root's file, then
// "listening https=PORT http=PORT" once both listeners take connections. Port 0 picks a free port.
// --init-only makes the files and exits (the build bakes them into development launchers).

#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "files.h"
#include "keys.h"
#include "service.h"

namespace fs = std::filesystem;
using namespace varnok;
using namespace varnok::devservice;

namespace {

int usage(const std::string& problem) {
  std::cerr << "devservice: " << problem << "\n"
            << "usage: devservice --data-dir DIR [--https-port N] [--http-port N] [--launcher-version V]\n"
               "                  [--launcher-file EXE] [--max-failed-logins N] [--cors-origin ORIGIN]...\n"
               "                  [--init-only]\n";
  return 2;
}

bool parsePort(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0 && out <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  ServiceOptions options;
  bool initOnly = false;
  fs::path launcherSource;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--init-only") {
      initOnly = true;
    } else if (arg == "--data-dir" || arg == "--https-port" || arg == "--http-port" || arg == "--launcher-version" ||
               arg == "--launcher-file" || arg == "--max-failed-logins" || arg == "--cors-origin") {
      const char* v = value();
      if (!v) return usage(std::string(arg) + " needs a value");
      if (arg == "--data-dir") options.dataDir = v;
      else if (arg == "--launcher-version") options.launcherVersion = v;
      else if (arg == "--launcher-file") launcherSource = v;
      else if (arg == "--cors-origin") options.corsOrigins.emplace_back(v);
      else if (arg == "--max-failed-logins") {
        if (!parsePort(v, options.maxFailedLogins) || options.maxFailedLogins == 0)
          return usage("--max-failed-logins needs a positive number");
      } else if (!parsePort(v, arg == "--https-port" ? options.httpsPort : options.httpPort)) {
        return usage(std::string(arg) + " needs a port number");
      }
    } else {
      return usage("unknown argument " + std::string(arg));
    }
  }
  if (options.dataDir.empty()) return usage("--data-dir is required");

  auto tls = ensureTlsFiles(options.dataDir);
  if (!tls) return std::cerr << "devservice: " << tls.error().text() << "\n", 1;
  auto signer = Signer::loadOrCreate(options.dataDir);
  if (!signer) return std::cerr << "devservice: " << signer.error().text() << "\n", 1;
  const char* roles[] = {"leaf", "intermediate", "root"};
  for (std::size_t i = 0; i < tls->pins.size(); ++i) std::cout << "pin " << roles[i] << " " << tls->pins[i] << "\n";
  std::cout << "root " << tls->rootPem.string() << "\n"
            << "signer " << signer->publicKeyHex() << std::endl;
  if (initOnly) return 0;

  if (!launcherSource.empty()) {
    auto content = readFile(launcherSource);
    if (!content) return std::cerr << "devservice: " << content.error().text() << "\n", 1;
    std::error_code ec;
    fs::create_directories(launcherFilePath(options.dataDir).parent_path(), ec);
    if (auto ok = writeFileAtomic(launcherFilePath(options.dataDir), *content, fs::perms(0755)); !ok)
      return std::cerr << "devservice: " << ok.error().text() << "\n", 1;
  }

  // Signals are taken by this thread alone, with sigwait, so no listener thread is interrupted by one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto service = Service::create(options, std::move(*tls), std::move(*signer));
  if (!service) return std::cerr << "devservice: " << service.error().text() << "\n", 1;
  if (auto ok = (*service)->start(); !ok) return std::cerr << "devservice: " << ok.error().text() << "\n", 1;
  std::cout << "listening https=" << (*service)->httpsPort() << " http=" << (*service)->httpPort() << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  if (!(*service)->stop(std::chrono::seconds(2))) {
    // A client still holds an idle connection open; everything the service keeps is already committed.
    std::_Exit(0);
  }
  return 0;
}

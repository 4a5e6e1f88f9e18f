// A stand-in launcher for the self-update tests, installed by selfupdate_test.cpp.
//
// selfupdate-probe BASE_URL PIN ROOT_PEM_FILE SIGNER_KEY: runs the self-update as the window would, against
// the local service at BASE_URL (pinned to PIN, trusting the root in ROOT_PEM_FILE, its documents signed by
// SIGNER_KEY), and exits 0 once the new launcher has been started and the shell was asked to quit; on failure
// it prints the error and exits 1.
//
// selfupdate-probe with no arguments: a start as the launcher's own (what an update starts). It writes into
// "<its own path>.started" whether the aside copy of an update stood beside it before the start, and whether it
// still does once the start is done.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/app.h"
#include "selfupdate/replace_launcher.h"
#include "service/http_client.h"
#include "service/update_service.h"
#include "support/recording_shell.h"

namespace {

int start() {
  auto& platform = varnok::platform::systemPlatform();
  auto self = platform.processes.executablePath();
  if (!self) return 2;
  auto asideThere = [&] {
    std::error_code ec;
    return varnok::platform::entryKind(varnok::launcherAside(*self), ec) != varnok::platform::EntryKind::missing;
  };
  bool before = asideThere();
  varnok::App app(platform);
  varnok::testing::RecordingShell shell;
  app.startup(&shell);
  std::ofstream record(self->string() + ".started");
  record << "aside before start: " << before << ", after: " << asideThere() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return start();
  if (argc != 5) {
    std::cerr << "usage: selfupdate-probe [BASE_URL PIN ROOT_PEM_FILE SIGNER_KEY]\n";
    return 2;
  }
  std::ifstream pem(argv[3]);
  std::stringstream root;
  root << pem.rdbuf();
  varnok::useServiceForTesting(argv[1], {.pinnedKeyHashes = {argv[2]}, .extraRootCertPem = root.str()});
  varnok::useSignerForTesting(argv[4]);

  varnok::App app(varnok::platform::systemPlatform());
  varnok::testing::RecordingShell shell;
  app.startup(&shell);
  auto updated = app.PerformLauncherUpdate();
  if (!updated) {
    std::cerr << updated.error().text() << std::endl;
    std::_Exit(1);  // an error report may still be on its way; the stand-in doesn't wait for it
  }
  return shell.quitAsked ? 0 : 3;
}

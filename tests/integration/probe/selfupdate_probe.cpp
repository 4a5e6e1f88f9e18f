// selfupdate-probe BASE_URL PIN ROOT_PEM_FILE SIGNER_KEY: a stand-in launcher for the self-update tests. It
// runs the self-update as the window would, against the local service at BASE_URL (pinned to PIN, trusting
// the root in ROOT_PEM_FILE, its documents signed by SIGNER_KEY), and exits 0 once the replacement script runs and the shell was asked to quit; on
// failure it prints the error and exits 1.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/app.h"
#include "service/http_client.h"
#include "update/update_service.h"
#include "support/recording_shell.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: selfupdate-probe BASE_URL PIN ROOT_PEM_FILE SIGNER_KEY\n";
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

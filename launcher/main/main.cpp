// varnok-launcher: the launcher's window. Runs the window shell with the embedded page and the one App until
// the window closes. When the shell can't run, the reason goes into launcher_error.log on the desktop and to
// standard error; the exit status is 0 either way.

#include <fstream>
#include <iostream>

#include "app/app.h"
#include "shell.h"

int main() {
  auto& platform = varnok::platform::systemPlatform();
  // Never destroyed: operations may still be running on their threads when the window closes, and objects
  // with static lifetime go before the HTTP client's exit gate has ended their transfers.
  static varnok::App* const app = new varnok::App(platform);

  varnok::shell::WindowSettings settings;
  settings.title = "MTA Varnok";
  settings.width = 1000;
  settings.height = 700;
  settings.frameless = true;
  settings.resizable = false;
  settings.translucent = true;
  settings.background = {0, 0, 0, 255};
  settings.page = varnok::shell::embeddedPage();

  auto status = varnok::shell::run(*app, settings);
  if (status) return 0;

  const std::string& text = status.error().text();
  std::ofstream file(platform.folders.desktop() / "launcher_error.log",
                     std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
  if (file) file << "Launcher error: " << text << '\n';
  file.close();
  std::cerr << "Error: " << text << std::endl;
  return 0;
}

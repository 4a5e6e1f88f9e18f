// varnok-ops OPERATION [ARG ...]: runs one bound operation of the launcher without a window. Each ARG is one
// JSON value. The result goes to standard output as JSON; a failure's text to standard error with exit
// status 1; every event to standard error as one JSON line. LaunchGame then waits for the game to end.
// SIGINT or SIGTERM during a download ends it as a pause does, its partials kept for the next call, with
// exit status 128 + the signal; at any other time the signal ends the program as it always would.

#include <atomic>
#include <csignal>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/operation_table.h"
#include "platform/platform.h"
#include "service/error_report.h"
#include "transfer/download_pause.h"

namespace {

class ConsoleShell : public varnok::ShellContext {
 public:
  void emit(const std::string& /*event*/, const std::string& payloadJson) override {
    std::lock_guard lock(mutex_);
    std::cerr << payloadJson << std::endl;
  }
  // The folder picker of a console: the title as a prompt, the folder read as one line; an empty line or
  // the end of input cancels.
  varnok::Result<std::string> pickFolder(const std::string& title) override {
    {
      std::lock_guard lock(mutex_);
      std::cerr << title << ": " << std::flush;
    }
    std::string line;
    if (!std::getline(std::cin, line)) return std::string();
    return line;
  }
  void setBackground(int, int, int, int) override {}
  void quit() override {}

 private:
  std::mutex mutex_;
};

std::atomic<int> stopSignal{0};

extern "C" void stopDownload(int signal) {
  std::signal(signal, SIG_DFL);  // a second one ends the program at once
  varnok::DownloadPause& pause = varnok::DownloadPause::process();
  if (!pause.downloading()) {
    std::raise(signal);
    return;
  }
  stopSignal.store(signal);
  pause.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words = varnok::platform::commandLineArguments(argc, argv);
  if (words.empty()) {
    std::cerr << "usage: varnok-ops OPERATION [ARG ...]   (each ARG one JSON value)\noperations:";
    for (const auto& op : varnok::operations()) std::cerr << ' ' << op.name;
    std::cerr << '\n';
    return 2;
  }
  nlohmann::json args = nlohmann::json::array();
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto value = nlohmann::json::parse(words[i], nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
      std::cerr << "argument " << i << " is not a JSON value: " << words[i] << '\n';
      return 2;
    }
    args.push_back(std::move(value));
  }

  varnok::DownloadPause::process();  // made before a signal handler can look at it
  std::signal(SIGINT, stopDownload);
  std::signal(SIGTERM, stopDownload);

  varnok::App app(varnok::platform::systemPlatform());
  ConsoleShell shell;
  app.startup(&shell);
  auto result = varnok::callOperation(app, words[0], args);
  if (!result) {
    std::cerr << result.error().text() << '\n';
    varnok::waitForErrorReports();  // its report may still be on its way
    if (int signal = stopSignal.load(); signal != 0 && varnok::DownloadPause::process().stopped()) return 128 + signal;
    return 1;
  }
  std::cout << *result << std::endl;
  // The game's start is followed here to its end, its events printed like the others.
  if (words[0] == "LaunchGame") app.waitForGame();
  // A crash of the game may have a report still on its way.
  varnok::waitForErrorReports();
  return 0;
}

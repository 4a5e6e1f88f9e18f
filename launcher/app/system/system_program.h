#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace varnok {

// varnok-system JOB FOLDER [development overrides]: the only program of the launcher that runs with
// administrator rights, one job a start. It takes from the launcher the job and a folder and nothing else: no
// path or setting from its environment (an elevated program inherits the player's) or from a file the player
// can write, apart from signed bytes it checks itself. What it has accepted it keeps in its own store.

// What a job works with.
struct SystemJobContext {
  // The machine's: fixed folders, the machine-wide registry, and in systemStore the system program's own store
  // (the highest numbers it accepted, what it did).
  platform::Platform& platform;
  std::filesystem::path folder;  // the folder the launcher named, checked by the job's own rule
};

// One job: its name on the command line, the rule its folder must pass before anything is opened, and what it
// does. A job's error text is Russian, for the player.
struct SystemJob {
  const char* name;
  Status (*checkFolder)(const std::filesystem::path& folder);
  Status (*run)(SystemJobContext& context);
};

// The jobs the system program knows.
const std::vector<SystemJob>& systemJobs();

// Runs the command line's job: the words after the program's name. The reason of a failure goes to `errors`.
// Exit status 0 when the job was done, 1 when it failed, 2 when the command line is refused.
//
// Development builds also take, after the folder, "--program-data=PATH", "--system-folder=PATH",
// "--registry=FILE" (the machine-wide registry's text store) and "--store=FILE" (the system program's store);
// a production build refuses any word after the folder.
int runSystemProgram(const std::vector<std::string>& words, std::ostream& errors);

}  // namespace varnok

// The sample client's stand-in for "Multi Theft Auto.exe": it records what it was started with (its
// arguments, its environment in order, its working folder, the content of the token file, and the user and
// groups it runs as) into
// launch-record.json beside itself, and exits. Started by hand it does the same.
//
// VARNOK_STAND_IN_GAME (which reaches it through the launcher's environment) makes it play a client that
// lives on after the record: "run:SECONDS" runs that long and exits normally, "crash:SECONDS" runs that
// long and then dies of SIGSEGV.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json_writer.h"

extern char** environ;

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "stand-in game: cannot find itself: " << ec.message() << "\n";
    return 1;
  }
  fs::path folder = self.parent_path();
  fs::path tokenFile = folder / "mods" / "deathmatch" / "resources" / "auth" / "varnok_token.txt";

  std::string out = "{\n  \"program\": ";
  varnok::appendJsonString(out, self.string());
  out += ",\n  \"args\": [";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) out += ", ";
    varnok::appendJsonString(out, argv[i]);
  }
  out += "],\n  \"env\": [";
  for (char** entry = environ; *entry; ++entry) {
    if (entry != environ) out += ", ";
    varnok::appendJsonString(out, *entry);
  }
  out += "],\n  \"cwd\": ";
  fs::path cwd = fs::current_path(ec);
  varnok::appendJsonString(out, ec ? "" : cwd.string());
  out += ",\n  \"token_file\": ";
  varnok::appendJsonString(out, tokenFile.string());
  out += ",\n  \"token\": ";
  std::ifstream token(tokenFile, std::ios::binary);
  if (token) {
    std::ostringstream content;
    content << token.rdbuf();
    varnok::appendJsonString(out, content.str());
  } else {
    out += "null";
  }
  out += ",\n  \"uid\": " + std::to_string(::getuid()) + ", \"euid\": " + std::to_string(::geteuid());
  out += ", \"gid\": " + std::to_string(::getgid()) + ", \"egid\": " + std::to_string(::getegid());
  out += ",\n  \"groups\": [";
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  for (std::size_t i = 0; i < groups.size(); ++i) out += (i ? ", " : "") + std::to_string(groups[i]);
  out += "]\n}\n";

  // Written beside and renamed, so whoever waits for the record never reads half of it.
  fs::path record = folder / "launch-record.json";
  fs::path tmp = folder / ("launch-record.json.tmp-" + std::to_string(::getpid()));
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << out;
    if (!file.flush()) {
      std::cerr << "stand-in game: cannot write " << tmp << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  fs::rename(tmp, record, ec);
  if (ec) {
    std::cerr << "stand-in game: cannot write " << record << ": " << ec.message() << "\n";
    return 1;
  }

  const char* play = std::getenv("VARNOK_STAND_IN_GAME");
  std::string mode = play ? play : "";
  auto colon = mode.find(':');
  if (colon == std::string::npos) return 0;
  std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(mode.c_str() + colon + 1)));
  if (mode.starts_with("crash:")) {
    // The default action, whatever a sanitizer's runtime installed: the process ends by the signal.
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  return 0;
}

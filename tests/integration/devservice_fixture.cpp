/*
 * Runs the devservice binary as a child process for integration tests and drives it over its admin
 * HTTP endpoints. The constructor fills a data folder with the publishing tool first if a sample
 * client is wanted, then starts the service and learns its ports, pins and signer key from the
 * lines it prints. Failures while publishing a sample or starting are kept in error_ for the test
 * to check, while failed admin calls are recorded as test failures on the spot. Short-lived tools
 * and the long-lived service share one way of spawning, with output captured through a pipe.
 */
#include "integration/devservice_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/child_process.h"

namespace varnok::testing {

namespace {

// A pid of -1 means nothing was started; otherwise the caller owns both the process, which it must
// wait for, and the read end of the pipe, which it must close.
struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's stdout and stderr
};

Child spawn(const std::vector<std::string>& argv) {
  int pipes[2];
  // Close-on-exec keeps the pipe's own descriptors out of the started program, while the copies
  // made by dup2 lack the flag and survive as its stdout and stderr.
  if (::pipe2(pipes, O_CLOEXEC) != 0) return {};
  pid_t pid = forkEndingWithTest();
  if (pid == 0) {
    ::dup2(pipes[1], STDOUT_FILENO);
    ::dup2(pipes[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipes[1]);
  if (pid < 0) {
    ::close(pipes[0]);
    return {};
  }
  return {pid, pipes[0]};
}

// Runs a program to its end; returns its output, or the output with the exit status in front when it failed.
std::string run(const std::vector<std::string>& argv, bool& ok) {
  Child child = spawn(argv);
  ok = false;
  if (child.pid < 0) return "cannot start " + argv[0];
  std::string output;
  char buffer[4096];
  // Reads to end of file before waiting: a child with more output than the pipe holds would block
  // on writing and never exit.
  for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The status shown is the raw one from waitpid, so on Linux an exit code of 1 appears as 256.
  return ok ? output : argv[0] + " failed (status " + std::to_string(status) + "): " + output;
}

}  // namespace

DevService::DevService(DevServiceOptions options) : extraArgs_(std::move(options.extraArgs)) {
  dataDir_ = root_ / "data";
  if (options.publishSampleClient) {
    sampleClientDir_ = root_ / "sample-client";
    if (error_ = writeSampleClient(sampleClientDir_); !error_.empty()) return;
    if (error_ = publish(sampleClientDir_); !error_.empty()) return;
  }
  start();
}

void DevService::restart() {
  stop();
  start();
}

void DevService::start() {
  // A restart reads the start-up lines again, so old pins must go or the count of three checked
  // below would not hold.
  pins_.clear();
  publicKeyHex_.clear();
  // After a start the fields hold the real ports, so a restart asks for the same ones and
  // addresses already handed to clients stay valid.
  auto port = [](int p) { return std::to_string(p); };  // 0 the first time: any free port
  std::vector<std::string> argv{DEVSERVICE_BIN, "--data-dir", dataDir_.string(), "--https-port", port(httpsPort_),
                                "--http-port", port(httpPort_)};
  argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
  Child child = spawn(argv);
  if (child.pid < 0) {
    error_ = "cannot start " + argv[0];
    return;
  }
  // Set before the wait for the listeners, so that stop() also ends a child that never came up.
  pid_ = child.pid;

  // Reads the start-up lines until the listeners are up (sanitizer builds start slowly).
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool listening = false;
  while (!listening && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{child.out, POLLIN, 0};
    // Waits in slices of 200 ms so that the 30-second deadline is checked even when the child
    // prints nothing.
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(child.out, buffer, sizeof buffer);
    // End of file here means the child closed its output, usually by exiting, so waiting longer is
    // pointless.
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
    // The trailing newline matters: a read may end in the middle of the line, and a port cut short
    // would still parse as a number.
    listening = output.find("listening ") != std::string::npos && output.back() == '\n';
  }
  ::close(child.out);  // the service writes nothing more; its later output would only block it
  if (!listening) {
    error_ = "devservice did not start: " + output;
    return;
  }
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word, role, value;
    words >> word;
    if (word == "pin" && words >> role >> value) pins_.push_back(value);
    if (word == "signer") words >> publicKeyHex_;
    if (word == "listening") {
      std::sscanf(line.c_str(), "listening https=%d http=%d", &httpsPort_, &httpPort_);
    }
  }
  rootPem_ = readFile(dataDir_ / "tls" / "root.pem");
  if (pins_.size() != 3 || publicKeyHex_.size() != 64 || httpsPort_ == 0 || httpPort_ == 0 || rootPem_.empty())
    error_ = "unexpected devservice start-up output: " + output;
}

DevService::~DevService() { stop(); }

void DevService::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Up to 250 polls of 20 ms give about 5 seconds to exit on SIGTERM. A poll that sees the exit
  // also reaps the child, so the waitpid below returns -1, not 0, and SIGKILL is skipped.
  for (int i = 0; i < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

DevService::AdminReply DevService::admin(const std::string& method, const std::string& path, const std::string& body) {
  httplib::Client client("127.0.0.1", httpPort_);
  httplib::Result result = method == "GET"      ? client.Get(path.c_str())
                           : method == "DELETE" ? client.Delete(path.c_str())
                           : method == "PUT"    ? client.Put(path.c_str(), body, "application/json")
                                                : client.Post(path.c_str(), body, "application/json");
  if (!result) {
    ADD_FAILURE() << "admin " << method << " " << path << ": " << httplib::to_string(result.error());
    return {};
  }
  // Parsing without exceptions turns a body that isn't JSON into a discarded value, which is why
  // tlsHandshakes() tests for an object before reading from it.
  AdminReply reply{result->status, nlohmann::json::parse(result->body, nullptr, false)};
  if (reply.status != 200) ADD_FAILURE() << "admin " << method << " " << path << ": " << result->status << " " << result->body;
  return reply;
}

void DevService::addFault(const nlohmann::json& fault) { admin("POST", "/admin/faults", fault.dump()); }
void DevService::clearFaults() { admin("DELETE", "/admin/faults"); }
nlohmann::json DevService::errorReports() { return admin("GET", "/admin/error-reports").body; }
nlohmann::json DevService::requests() { return admin("GET", "/admin/requests").body; }
void DevService::clearRequests() { admin("DELETE", "/admin/requests"); }

std::int64_t DevService::tlsHandshakes() {
  auto body = admin("GET", "/admin/stats").body;
  return body.is_object() ? body.value("tls_handshakes", std::int64_t{-1}) : -1;
}

std::string DevService::publish(const std::filesystem::path& clientDir, std::int64_t version) {
  std::vector<std::string> argv{VARNOK_PUBLISH_BIN, "--data-dir", dataDir_.string(), "--client", clientDir.string()};
  // A version of zero or less leaves the flag out, and the choice to the tool.
  if (version > 0) argv.insert(argv.end(), {"--version", std::to_string(version)});
  bool ok = false;
  std::string output = run(argv, ok);
  return ok ? "" : output;
}

std::string DevService::publishHosts(const nlohmann::json& hosts) {
  const fs::path file = root_ / "hosts.json";
  writeFile(file, hosts.dump());
  bool ok = false;
  std::string output = run({VARNOK_PUBLISH_BIN, "--data-dir", dataDir_.string(), "--hosts", file.string()}, ok);
  return ok ? "" : output;
}

std::string DevService::writeSampleClient(const std::filesystem::path& outDir, std::int64_t files, std::int64_t bytes) {
  bool ok = false;
  std::string output = run({VARNOK_SAMPLE_CLIENT_BIN, "--out", outDir.string(), "--files", std::to_string(files),
                            "--bytes", std::to_string(bytes)},
                           ok);
  return ok ? "" : output;
}

}  // namespace varnok::testing

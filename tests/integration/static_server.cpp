/*
 * Runs nginx as a child process with TLS on a loopback port, serving a folder to tests and passing
 * /silent/ on to a listener the object holds. The constructor tries ports until start() says to
 * stop: the server is up, or error_ tells why not. Requests are logged in a format that served()
 * reads back, so a test can see which connection and protocol each one used.
 */
#include "integration/static_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/local_ports.h"

namespace varnok::testing {

StaticServer::StaticServer(std::filesystem::path root, std::filesystem::path chainPem, std::filesystem::path keyPem,
                           StaticServerOptions options)
    : root_(std::move(root)), chainPem_(std::move(chainPem)), keyPem_(std::move(keyPem)), options_(options) {
  if (silent_.port() == 0) {
    error_ = "no listener for the silent paths";
    return;
  }
  // Another program may take the port between the look and nginx's bind; then nginx ends and a new port is
  // tried.
  for (int tries = 0; tries < 5; ++tries)
    if (start(unusedLoopbackPort())) return;
  if (error_.empty()) error_ = "nginx found no free port";
}

// True means stop trying: the port answers, or nginx ended for a reason now in error_. False means
// the port was taken, and the constructor tries another.
bool StaticServer::start(int port) {
  port_ = port;
  std::filesystem::create_directories(dir_ / "temp");
  // With daemon and master_process off, nginx stays the one process whose number is in pid_, so
  // the destructor's signal and wait reach the server itself. Doubled braces are fmt's way to
  // write a single one.
  const std::string conf =
      fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format served '$connection $request_uri $server_protocol $status';
  access_log {dir}/access.log served;
  client_body_temp_path {dir}/temp/body;
  proxy_temp_path {dir}/temp/proxy;
  fastcgi_temp_path {dir}/temp/fastcgi;
  uwsgi_temp_path {dir}/temp/uwsgi;
  scgi_temp_path {dir}/temp/scgi;
  server {{
    listen 127.0.0.1:{port} ssl{http2};
    ssl_certificate {chain};
    ssl_certificate_key {key};
    root {root};
    default_type application/octet-stream;
    location / {{
      add_header Cache-Control "public, max-age=31536000, immutable" always;
      try_files $uri =404;
    }}
    location /silent/ {{
      proxy_pass http://127.0.0.1:{silent};
      proxy_connect_timeout 1h;
      proxy_read_timeout 1h;
    }}
  }}
}}
)",
                  fmt::arg("dir", dir_.path().string()), fmt::arg("port", port), fmt::arg("chain", chainPem_.string()),
                  fmt::arg("key", keyPem_.string()), fmt::arg("root", root_.string()),
                  fmt::arg("http2", options_.http2 ? " http2" : ""), fmt::arg("silent", silent_.port()));
  writeFile(dir_ / "nginx.conf", conf);
  const std::string prefix = dir_.path().string(), confPath = (dir_ / "nginx.conf").string(),
                    errorLog = (dir_ / "error.log").string();
  pid_ = forkEndingWithTest();
  if (pid_ == 0) {
    const char* nginx = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    ::execlp(nginx, nginx, "-p", prefix.c_str(), "-c", confPath.c_str(), "-e", errorLog.c_str(), nullptr);
    ::_exit(127);
  }
  // Up once the port takes connections; an nginx that ended tells why in its log.
  for (;;) {
    // The child's end is looked at before the port, since another program holding the port would
    // answer in nginx's place.
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::string log = std::filesystem::exists(dir_ / "error.log") ? readFile(dir_ / "error.log") : "";
      if (log.find("Address already in use") != std::string::npos) return false;
      // This is the raw wait status: a child that could not exec nginx exits with 127, which shows
      // here as 32512.
      error_ = "nginx did not start (status " + std::to_string(status) + "): " + log;
      return true;
    }
    if (loopbackPortAnswers(port)) return true;
    ::usleep(10'000);
  }
}

StaticServer::~StaticServer() {
  // start() leaves -1 here once the child has been reaped, and kill(-1) would signal every process
  // it is allowed to.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::vector<ServedRequest> StaticServer::served(std::size_t count) const {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // The log is read from its start each round, so the list is made anew. After 30 seconds a list
    // shorter than count is returned for the caller to judge.
    std::vector<ServedRequest> requests;
    std::istringstream log(std::filesystem::exists(dir_ / "access.log") ? readFile(dir_ / "access.log") : "");
    ServedRequest request;
    while (log >> request.connection >> request.uri >> request.protocol >> request.status) requests.push_back(request);
    if (requests.size() >= count || std::chrono::steady_clock::now() > giveUp) return requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace varnok::testing

/*
 * Starts real local servers as child processes and later reads from their logs and output how many
 * bytes each host sent. start() fills layout_ and brings up one nginx first, because the caches
 * and line proxies started after it forward to the ports it was given. Child processes are kept in
 * children_ and referred to by index, and hosts_ receives a host once its servers answer. Counts
 * come from two places: nginx's access log, made current by a mark request, and the "served" lines
 * a line proxy prints on a signal. The first failure sets error_ and ends the start, leaving
 * hosts_ shorter than layout_.
 */
#include "integration/content_host_farm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <fstream>
#include <sstream>

#include "support/child_process.h"

namespace varnok::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kStartTries = 5;  // another program may take a free port before a server binds it

// The status of a plain GET of `path` on 127.0.0.1:`port`, -1 when nothing answers.
int httpStatus(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // HTTP/1.0 without keep-alive makes the server close the connection after its answer, and that
    // close is what ends the read loop below.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  int status = -1;
  // "HTTP/1.1 204 No Content" skips "1.1" and reads 204. An empty or foreign answer converts
  // nothing and gives -1, which the polling callers take as not ready yet.
  if (std::sscanf(answer.c_str(), "HTTP/%*s %d", &status) != 1) return -1;
  return status;
}

// Writes every file of `from` missing in `to` there with each byte altered (sizes and names kept).
void copyAltered(const fs::path& from, const fs::path& to) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    const fs::path target = to / fs::relative(entry.path(), from);
    if (fs::exists(target)) continue;  // entries never change once written
    fs::create_directories(target.parent_path());
    std::ifstream in(entry.path(), std::ios::binary);
    // Written under a temporary name and renamed when whole. Because an existing target is
    // skipped, a half-written file under the final name would be kept by later calls, and nginx
    // could serve it.
    std::ofstream out(target.string() + ".part", std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      // XOR with a non-zero constant changes whatever byte it meets: 0x00 becomes 0x5a and 0x5a
      // becomes 0x00. The last, short read fails the stream but still reports its length through
      // gcount(), so the tail is altered and written too.
      for (std::streamsize i = 0; i < in.gcount(); ++i) block[static_cast<std::size_t>(i)] ^= 0x5a;
      out.write(block.data(), in.gcount());
    }
    // Flushes the buffered tail before the rename makes the file visible.
    out.close();
    fs::rename(target.string() + ".part", target);
  }
}

// How many whole "served" lines a line proxy printed, and the count in the last one (-1: none).
std::pair<int, std::int64_t> servedLines(std::string out) {
  // Drops an unfinished last line, since the child may be in the middle of writing it: "served 12"
  // could be the start of "served 1234". Without any newline nothing is left, and the result is
  // {0, -1}.
  out.resize(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  std::istringstream lines(out);
  int seen = 0;
  long long served = -1;
  for (std::string line; std::getline(lines, line);)
    if (std::sscanf(line.c_str(), "served %lld", &served) == 1) ++seen;
  return {seen, served};
}

// True for the kinds that get a lineChild in start(). stop() and bytesServed() index children_
// with it on the strength of this answer, so a new kind behind a line has to be added here as
// well.
bool isLine(HostKind kind) {
  return kind == HostKind::Edge || kind == HostKind::Stalled || kind == HostKind::Cut || kind == HostKind::Slow;
}

}  // namespace

ContentHostFarm::ContentHostFarm(fs::path tree, std::vector<HostKind> kinds, ContentHostFarmOptions options)
    : tree_(std::move(tree)), options_(std::move(options)) {
  tlsDir_ = options_.tlsDir.empty() ? fs::path(DEVSERVICE_DATA_DIR) / "tls" : options_.tlsDir;
  if (!fs::is_directory(tree_)) {
    error_ = "no content tree at " + tree_.string();
    return;
  }
  start(kinds);
}

void ContentHostFarm::start(const std::vector<HostKind>& kinds) {
  // The layout is complete before anything starts: startNginx() writes a port into each entry, and
  // the references to entries taken below stay valid because it no longer grows.
  for (HostKind kind : kinds) layout_.push_back({kind});
  bool altered = false;
  for (HostKind kind : kinds) altered = altered || kind == HostKind::WrongBytes;
  if (altered) copyNewEntriesAltered();
  if (!startNginx()) return;

  for (Host& host : layout_) {
    std::string url;
    switch (host.kind) {
      case HostKind::Origin:
      case HostKind::WrongBytes:
        url = "https://localhost:" + std::to_string(host.nginxPort);
        break;
      case HostKind::Refused:
        // A deque leaves its existing elements in place as it grows, so the ports held for earlier
        // Refused hosts are not moved. Port 0 means that none could be held.
        if (refusing_.emplace_back().port() == 0) {
          error_ = "no loopback port to hold for a refusing host";
          return;
        }
        url = "https://localhost:" + std::to_string(refusing_.back().port());
        break;
      case HostKind::Edge: {
        // Requests go from the line to varnish to this host's own nginx port. That gives two
        // separate counts: the line's for what clients got, nginx's for what the cache pulled.
        const int varnishPort = startVarnish(host.nginxPort);
        if (varnishPort == 0) return;
        // The line in front of the cache passes every byte, and counts them.
        host.lineChild = startLine(varnishPort, {});
        break;
      }
      case HostKind::Stalled:
        // The mark port merely gives the line something to point at. The host's nginxPort stays 0,
        // so originBytesTo() answers 0 for it.
        host.lineChild = startLine(markPort_, {"--stall"});
        break;
      case HostKind::Cut:
        host.lineChild = startLine(host.nginxPort, {"--cut-after", std::to_string(options_.cutAfterBytes)});
        break;
      case HostKind::Slow:
        // Bytes per second become megabits per second: the default 8192 * 8 / 1e6 gives 0.065536.
        host.lineChild =
            startLine(host.nginxPort, {"--rate-mbit", fmt::format("{}", options_.slowBytesPerSecond * 8 / 1e6)});
        break;
    }
    if (isLine(host.kind)) {
      if (host.lineChild < 0) return;
      // The line passes raw bytes, so the scheme follows what stands behind it: varnish speaks
      // plain http, while the nginx ports of Cut and Slow speak TLS.
      url = (host.kind == HostKind::Edge ? "http://127.0.0.1:" : "https://localhost:") +
            std::to_string(children_[static_cast<std::size_t>(host.lineChild)].listenPort);
    }
    // The size is read before the push, so the first host gets priority 1, the second 2, and so
    // on.
    hosts_.push_back({url + "/", static_cast<std::int64_t>(hosts_.size()) + 1, ""});
  }
}

ContentHostFarm::~ContentHostFarm() {
  // Newest first, so lines and caches end before the nginx they forward to.
  for (auto child = children_.rbegin(); child != children_.rend(); ++child) {
    // A child already reaped has pid -1, and kill(-1, ...) would signal every process this user
    // may signal.
    if (child->pid <= 0) continue;
    ::kill(child->pid, SIGTERM);
    ::waitpid(child->pid, nullptr, 0);
  }
}

nlohmann::json ContentHostFarm::hostsJson() const {
  nlohmann::json list = nlohmann::json::array();
  for (const ContentHost& host : hosts_)
    list.push_back({{"url", host.url}, {"priority", host.priority}, {"region", host.region}});
  return list;
}

void ContentHostFarm::copyNewEntriesAltered() { copyAltered(tree_, dir_ / "altered"); }

int ContentHostFarm::spawn(const std::string& name, const std::vector<std::string>& argv) {
  // The child's index makes the file name unique, so a second try does not read the output of the
  // first.
  Child child{.name = name, .out = dir_ / (name + "-" + std::to_string(children_.size()) + ".out")};
  // The argument pointers and the output path are prepared before the fork. In the forked child,
  // allocating could hang on a lock that another thread held at that moment.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string out = child.out.string();
  child.pid = forkEndingWithTest();
  if (child.pid == 0) {
    // The descriptor itself closes on exec, but its copies at 1 and 2 do not inherit that flag and
    // stay open for the program. If exec fails, the child exits and alive() notices.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  children_.push_back(std::move(child));
  // An index rather than a reference, because a later spawn may reallocate children_. A Child&
  // must not be held across another spawn.
  return static_cast<int>(children_.size()) - 1;
}

bool ContentHostFarm::alive(Child& child) {
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child runs. Once it has ended, this call reaps it,
  // and pid becomes -1 so that a reused process id is not signalled later.
  if (child.pid > 0 && ::waitpid(child.pid, &status, WNOHANG) == child.pid) child.pid = -1;
  return child.pid > 0;
}

std::string ContentHostFarm::childOutput(const Child& child) const {
  // The child creates this file itself after the fork, so a first look may come before it exists.
  return fs::exists(child.out) ? readFile(child.out) : "";
}

bool ContentHostFarm::startNginx() {
  const std::string conf = (dir_ / "nginx.conf").string(), log = (dir_ / "access.log").string();
  fs::create_directories(dir_ / "nginx");
  // Each try picks all ports afresh and rewrites the configuration, as one taken port is enough to
  // make nginx give up.
  for (int tries = 0; tries < kStartTries; ++tries) {
    markPort_ = unusedLoopbackPort();
    std::string originListens = fmt::format("    listen 127.0.0.1:{};\n", markPort_), alteredListens;
    for (Host& host : layout_) {
      if (host.kind == HostKind::Refused || host.kind == HostKind::Stalled) continue;
      // Each host has a port of its own, even two of the same kind, because the port in the log is
      // what tells their bytes apart.
      host.nginxPort = unusedLoopbackPort();
      // The edges pull over plain http; every other host is HTTPS end to end.
      const std::string listen = fmt::format("    listen 127.0.0.1:{}{};\n", host.nginxPort,
                                             host.kind == HostKind::Edge ? "" : " ssl http2");
      (host.kind == HostKind::WrongBytes ? alteredListens : originListens) += listen;
    }
    // `always` puts the header on a 404 too, not just on successful answers.
    const std::string location = R"(    location / {
      add_header Cache-Control "public, max-age=31536000, immutable" always;
      try_files $uri =404;
    }
)";
    // Marks are answered with 204 and no body from any origin port, without a file in the tree.
    // Doubled braces are fmt's escape for single ones.
    std::string servers = fmt::format("  server {{\n{}    root {};\n    location ^~ /.mark- {{ return 204; }}\n{}  }}\n",
                                      originListens, tree_.string(), location);
    if (!alteredListens.empty())
      servers += fmt::format("  server {{\n{}    root {};\n{}  }}\n", alteredListens, (dir_ / "altered").string(), location);
    // With `daemon off` the spawned pid is nginx's own, which the readiness check and the
    // destructor rely on. The request URI stands last in the log format so that nginxBodyBytes()
    // can find a mark by the newline after it.
    writeFile(conf, fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  # One line per answer, written as the answer ends: the port it came from and the body bytes it sent.
  log_format counts '$server_port $body_bytes_sent $request_uri';
  access_log {log} counts;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  default_type application/octet-stream;
  ssl_certificate {chain};
  ssl_certificate_key {key};
{servers}}}
)",
                                fmt::arg("dir", (dir_ / "nginx").string()), fmt::arg("log", log),
                                fmt::arg("chain", (tlsDir_ / "chain.pem").string()),
                                fmt::arg("key", (tlsDir_ / "leaf.key").string()), fmt::arg("servers", servers)));
    // An ordinary user's PATH may lack /usr/sbin, so that place is tried first; otherwise execvp
    // searches PATH.
    const char* nginx = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    const fs::path pidFile = dir_ / "nginx" / "nginx.pid";
    fs::remove(pidFile);
    const int index = spawn("nginx", {nginx, "-p", (dir_ / "nginx").string(), "-c", conf, "-e",
                                      (dir_ / "nginx" / "error.log").string()});
    Child& child = children_[static_cast<std::size_t>(index)];
    // Up once it has written its pid, which it does only after binding every port it listens on (a port that
    // answers may be another program's, taken since it was found free), and its ports take connections; one
    // that ended tells why.
    for (;;) {
      if (!alive(child)) break;
      // Comparing with the newline included also rejects a pid file caught half written, such as
      // "12" for pid 1234.
      bool all = fs::exists(pidFile) && readFile(pidFile) == std::to_string(child.pid) + "\n" &&
                 loopbackPortAnswers(markPort_);
      for (const Host& host : layout_)
        if (host.nginxPort != 0) all = all && loopbackPortAnswers(host.nginxPort);
      if (all) return true;
      ::usleep(10'000);
    }
    const fs::path errorLog = dir_ / "nginx" / "error.log";
    const std::string why = childOutput(child) + (fs::exists(errorLog) ? readFile(errorLog) : "");
    // Only a port clash is worth another try with new ports; a bad configuration or missing
    // program would fail again, so it is reported at once.
    if (why.find("Address already in use") == std::string::npos) {
      error_ = "nginx did not start: " + why;
      return false;
    }
  }
  error_ = "nginx found no free ports";
  return false;
}

int ContentHostFarm::startVarnish(int originPort) {
  // Each edge gets its own folder, since two varnish instances cannot share one state directory.
  // The name is unique because each earlier edge added at least one child.
  const fs::path work = dir_ / ("varnish-" + std::to_string(children_.size()));
  fs::create_directories(work);
  const std::string vcl = (work / "edge.vcl").string();
  writeFile(vcl, fmt::format("vcl 4.1;\nbackend origin {{ .host = \"127.0.0.1\"; .port = \"{}\"; }}\ninclude \"{}\";\n",
                             originPort, VARNOK_TOOLS_DIR "/content_edge.vcl"));
  for (int tries = 0; tries < kStartTries; ++tries) {
    const int port = unusedLoopbackPort();
    // Root here: -j none keeps it from switching to the varnish user, which could not read this folder.
    const int index = spawn("varnish", {"varnishd", "-F", "-j", "none", "-n", (work / "state").string(), "-a",
                                        "127.0.0.1:" + std::to_string(port), "-f", vcl, "-s", "malloc,1g", "-T",
                                        "none", "-l", "2m"});
    Child& child = children_[static_cast<std::size_t>(index)];
    // The port may take connections before the cache process answers them: ready once it answers.
    for (;;) {
      if (!alive(child)) break;
      if (httpStatus(port, "/.ready") == 204) return port;
      ::usleep(10'000);
    }
    const std::string why = childOutput(child);
    // Without the first letter the search matches both "Address" and "address".
    if (why.find("ddress already in use") == std::string::npos) {
      error_ = "varnish did not start: " + why;
      return 0;
    }
  }
  error_ = "varnish found no free port";
  return 0;
}

int ContentHostFarm::startLine(int targetPort, const std::vector<std::string>& faultArgs) {
  std::vector<std::string> argv = {"python3", VARNOK_TOOLS_DIR "/line_proxy.py", "--target", "127.0.0.1:" + std::to_string(targetPort),
                                   "--delay-ms", "0"};
  argv.insert(argv.end(), faultArgs.begin(), faultArgs.end());
  const int index = spawn("line", argv);
  Child& child = children_[static_cast<std::size_t>(index)];
  // It prints its port once it listens (on a port of its own choosing, so it never races another program).
  for (;;) {
    const std::string out = childOutput(child);
    // The newline shows that the port is whole: "listening 412" might still become "listening
    // 41234".
    if (int port = 0; std::sscanf(out.c_str(), "listening %d", &port) == 1 && out.find('\n') != std::string::npos) {
      child.listenPort = port;
      return index;
    }
    if (!alive(child)) {
      error_ = "the line proxy did not start: " + childOutput(child);
      return -1;
    }
    ::usleep(10'000);
  }
}

std::int64_t ContentHostFarm::nginxBodyBytes(int port) {
  // nginx runs as one process and logs an answer as soon as it sends its last byte, before it turns to the
  // next event: once the log holds a mark asked for after the client read its answers, it holds them too.
  const std::string mark = "/.mark-" + std::to_string(++marks_);
  if (httpStatus(markPort_, mark) != 204) {
    ADD_FAILURE() << "the origin does not answer its mark";
    return -1;
  }
  for (;;) {
    const std::string log = readFile(dir_ / "access.log");
    // The space and newline around the mark keep "/.mark-1" from matching inside "/.mark-12".
    if (log.find(" " + mark + "\n") == std::string::npos) {
      ::usleep(5'000);
      continue;
    }
    std::int64_t sum = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      int linePort = 0;
      long long bytes = 0;
      // A line "40001 4096 /files/x" adds 4096 when port is 40001. Marks go to markPort_ and have
      // no body, so they do not change a host's sum.
      if (std::sscanf(line.c_str(), "%d %lld", &linePort, &bytes) == 2 && linePort == port) sum += bytes;
    }
    return sum;
  }
}

void ContentHostFarm::stop(std::size_t i) {
  const Host& host = layout_.at(i);
  if (!isLine(host.kind)) {
    ADD_FAILURE() << "host " << i << " has no line to stop";
    return;
  }
  Child& line = children_[static_cast<std::size_t>(host.lineChild)];
  // A second stop does nothing. A line that ended by itself is not marked stopped, so lineServed()
  // still reports that as a failure.
  if (line.stopped || !alive(line)) return;
  ::kill(line.pid, SIGTERM);
  ::waitpid(line.pid, nullptr, 0);
  line.pid = -1;
  // The process has been waited for, so its output is complete and the last "served" line is the
  // final count, which lineServed() returns from now on.
  line.stopped = true;
  // A stopping line prints its count once more on its way out.
  line.lastServed = servedLines(childOutput(line)).second;
}

std::int64_t ContentHostFarm::lineServed(Child& child) {
  if (child.stopped) return child.lastServed;
  if (!alive(child)) {
    ADD_FAILURE() << "the line proxy ended: " << childOutput(child);
    return -1;
  }
  // The line counts every byte before it passes it on, and prints its count when asked.
  ::kill(child.pid, SIGUSR1);
  // One report is expected per signal, so the third call waits for three lines. Waiting for each
  // before returning keeps two signals from being pending together, which the system could merge
  // into one.
  const int want = ++child.reports;
  for (;;) {
    const auto [seen, served] = servedLines(childOutput(child));
    if (seen >= want) return served;
    if (!alive(child)) {
      ADD_FAILURE() << "the line proxy ended: " << childOutput(child);
      return -1;
    }
    ::usleep(5'000);
  }
}

std::int64_t ContentHostFarm::bytesServed(std::size_t i) {
  const Host& host = layout_.at(i);
  if (host.kind == HostKind::Refused) return 0;
  if (isLine(host.kind)) return lineServed(children_[static_cast<std::size_t>(host.lineChild)]);
  return nginxBodyBytes(host.nginxPort);
}

std::int64_t ContentHostFarm::originBytesTo(std::size_t i) {
  const Host& host = layout_.at(i);
  // Port 0 covers Refused and Stalled. For an Edge, this port is used by its cache alone, so the
  // sum is what the cache pulled.
  return host.nginxPort == 0 ? 0 : nginxBodyBytes(host.nginxPort);
}

}  // namespace varnok::testing

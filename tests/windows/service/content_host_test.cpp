// The content hosts' client under Wine against nginx offering HTTP/2, with the development root the dev
// deployment trusts. content_host_test.py starts nginx, runs this and reads nginx's log afterwards.
//   VARNOK_CONTENT_URL   nginx's HTTPS base
//   VARNOK_CONTENT_ROOT  the folder it serves (a Windows path)
//   VARNOK_CONTENT_CALLERS  how many threads fetch every file of it at once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text_path.h"
#include "hosts/content_hosts.h"
#include "service/http_client.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(ContentHost, CallersOnManyThreadsFetchOverHttp2) {
  const std::string base = setting("VARNOK_CONTENT_URL");
  ASSERT_FALSE(base.empty()) << "VARNOK_CONTENT_URL is not set";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(toPath(setting("VARNOK_CONTENT_ROOT"))))
    files.push_back(entry.path());
  ASSERT_FALSE(files.empty());
  const int callers = std::atoi(setting("VARNOK_CONTENT_CALLERS").c_str());
  ASSERT_GT(callers, 0) << "VARNOK_CONTENT_CALLERS is not set";

  auto client = createContentHostClient();
  std::mutex mutex;
  std::vector<std::string> faults;
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      for (const fs::path& file : files) {
        const std::string name = toText(file.filename());
        auto response = client->fetch({.url = base + "/" + name});
        std::string fault;
        if (!response) {
          fault = response.error().text();
        } else if (response->status != 200 || response->httpVersion != 2 || response->body != readText(file)) {
          fault = name + ": status " + std::to_string(response->status) + ", HTTP/" +
                  std::to_string(response->httpVersion) + ", " + std::to_string(response->body.size()) + " bytes";
        }
        if (!fault.empty()) {
          std::lock_guard lock(mutex);
          faults.push_back(fault);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " requests went wrong, the first: " << faults.front();
}

}  // namespace
}  // namespace varnok

/*
 * Checks the log file's folder, its line format and that lines from several threads stay whole.
 * The logger is started on a new folder, two single lines are written, then eight threads write at
 * once, and the file is read back in that order.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {

// One test owns the process-wide logger: it redirects it into a temporary folder for good.
TEST(Log, LinesHaveTheFormatAndNeverInterleave) {
  testing::TempDir dir;
  auto folder = dir / "nested" / "Varnok";
  testing::writeFile(dir / "seed", "");
  initFileLogger(folder);
  ASSERT_TRUE(std::filesystem::exists(folder / "launcher.log"));
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  logf("✅ привет {}", 42);
  // The newline it brings must not be doubled: an empty line would fail the pattern for the
  // threaded lines.
  logLine("already ends\n");
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) logf("thread {} line {} {}", t, i, std::string(300, 'x'));
    });
  for (auto& t : threads) t.join();

  std::istringstream content(testing::readFile(folder / "launcher.log"));
  std::string line;
  std::getline(content, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: ✅ привет 42)"))) << line;
  std::getline(content, line);
  EXPECT_TRUE(line.ends_with(": already ends")) << line;
  const std::regex threaded(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: thread \d line \d+ x{300})");
  int count = 0;
  // Checks both form and number: a torn line fails the pattern, a lost one leaves fewer than 8 ×
  // 200 = 1600.
  while (std::getline(content, line)) {
    EXPECT_TRUE(std::regex_match(line, threaded)) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace varnok

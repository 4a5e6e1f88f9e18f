/*
 * Checks how a new launcher is put in place and how the document describing it is read. The batch
 * text is compared as text, while the shell script is really run in a temporary folder. There a
 * small shell script plays the update, so the restarted program can report the path it was started
 * by. The decoding test runs a table of bodies through decodeLauncherVersion, from tolerated
 * oddities to rejected types.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "selfupdate/launcher_update.h"
#include "selfupdate/update_script.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The batch text is ASCII whatever the paths: they reach cmd.exe through its environment, as they stand
// (cmd.exe does not expand a variable's value again, so "%PATH%" in a folder name stays a name).
TEST(UpdateScript, BatchTextNamesThePathsThroughItsEnvironment) {
  // Windows does not let a running executable be overwritten, hence the wait before the move. The
  // empty quotes are the window title: start would take a lone quoted path for the title. The
  // deletion comes last because cmd.exe reads a batch file as it runs it.
  EXPECT_EQ(batchUpdateScript(),
            "@echo off\n"
            "timeout /t 2 /nobreak >nul\n"
            "move /Y \"%VARNOK_UPDATE_NEW%\" \"%VARNOK_UPDATE_LAUNCHER%\"\n"
            "start \"\" \"%VARNOK_UPDATE_LAUNCHER%\"\n"
            "del \"%~f0\"\n");
  EXPECT_EQ(batchUpdateEnvironment("C:\\Temp\\u.exe", "D:\\Игры\\Варнок & Co\\100%PATH%\\launcher.exe"),
            (std::vector<std::string>{"VARNOK_UPDATE_NEW=C:\\Temp\\u.exe",
                                      "VARNOK_UPDATE_LAUNCHER=D:\\Игры\\Варнок & Co\\100%PATH%\\launcher.exe"}));
}

TEST(UpdateScript, ShellScriptReplacesRestartsAndRemovesItselfWhateverThePaths) {
  TempDir dir;
  // Quotes, blanks and command substitutions in the folder name must stay part of the name.
  fs::path folder = dir / "My Games 'quoted' $(touch pwned) `touch pwned2`";
  fs::path launcher = folder / "launcher";
  fs::path update = dir / "temp dir" / "varnop-launcher-update.exe";
  fs::path marker = dir / "restarted";
  writeFile(launcher, "old");
  // The update writes its own $0, so the marker proves which path was started, not just that
  // something ran.
  writeFile(update, "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n");
  fs::permissions(update, fs::perms::owner_all);
  fs::path script = dir / "temp dir" / "launcher_update.sh";
  writeFile(script, shellUpdateScript(update.string(), launcher.string()));

  // The awkward folder name reaches the shell through the script alone, not through this command.
  // A command substitution that did run would leave its file in this working directory, where the
  // checks below look.
  std::string run = "cd '" + dir.path().string() + "' && /bin/sh '" + script.string() + "'";
  ASSERT_EQ(std::system(run.c_str()), 0);
  // The restarted program creates the marker before it writes the line: wait for the whole line.
  auto restarted = [&] { return fs::exists(marker) && readFile(marker).ends_with('\n'); };
  // At most 200 waits of 50 ms, ten seconds in all.
  for (int i = 0; i < 200 && !restarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readFile(marker), launcher.string() + "\n");
  EXPECT_EQ(readFile(launcher).substr(0, 9), "#!/bin/sh");
  EXPECT_FALSE(fs::exists(update));
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(dir / "pwned2"));
}

TEST(LauncherVersionDocument, Decoding) {
  struct Case {
    std::string body;
    bool ok;
    LauncherVersionResponse want;
  };
  // Keys match in any letter case, the last value wins across spellings, null leaves an earlier
  // value alone and unknown keys are skipped. Numbers must be whole and fit a signed 64-bit
  // integer: 9223372036854775807 passes, one more fails, and so does 1.0.
  const Case cases[] = {
      {R"({"version":"1.0.4","download_url":"https://h/l.exe","checksum":"AB12"})",
       true,
       {"1.0.4", "https://h/l.exe", "AB12"}},
      {R"({"Version":"2.0","DOWNLOAD_URL":"u","Checksum":"c","extra":{"a":[1,2]}})", true, {"2.0", "u", "c"}},
      {R"({"version":"1","version":"2"})", true, {"2", "", ""}},
      {R"({"version":"1","Version":"2","version":"3"})", true, {"3", "", ""}},  // the last in the document
      {R"({"version":"1","VERSION":null})", true, {"1", "", ""}},
      {R"({"size":2048,"Serial":7,"signature":"AB","serial":null})", true, {"", "", "", 2048, 7, "AB"}},
      {R"({"size":-1,"serial":9223372036854775807})", true, {"", "", "", -1, 9223372036854775807, ""}},
      {R"({"version":null,"checksum":"c"})", true, {"", "", "c"}},
      {R"({"error":"not found"})", true, {"", "", ""}},
      {"null", true, {"", "", ""}},
      {"<html>502 Bad Gateway</html>", false, {}},
      {R"(["1.0.4"])", false, {}},
      {R"({"version":104})", false, {}},
      {R"({"checksum":true})", false, {}},
      {R"({"download_url":["u"]})", false, {}},
      {R"({"size":"2048"})", false, {}},
      {R"({"serial":1.0})", false, {}},
      {R"({"serial":9223372036854775808})", false, {}},
      {R"({"signature":{"hex":"ab"}})", false, {}},
      {R"("1.0.4")", false, {}},
  };
  for (const Case& c : cases) {
    auto decoded = decodeLauncherVersion(c.body);
    ASSERT_EQ(decoded.has_value(), c.ok) << c.body;
    // A failed decode holds no document to compare, only a reason.
    if (!c.ok) {
      EXPECT_FALSE(decoded.error().text().empty());
      continue;
    }
    EXPECT_EQ(decoded->Version, c.want.Version) << c.body;
    EXPECT_EQ(decoded->DownloadURL, c.want.DownloadURL) << c.body;
    EXPECT_EQ(decoded->Checksum, c.want.Checksum) << c.body;
    EXPECT_EQ(decoded->Size, c.want.Size) << c.body;
    EXPECT_EQ(decoded->Serial, c.want.Serial) << c.body;
    EXPECT_EQ(decoded->Signature, c.want.Signature) << c.body;
  }
}

}  // namespace
}  // namespace varnok

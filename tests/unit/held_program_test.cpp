/*
 * Checks that a program is held for running only if its content matches a given SHA-256, and that
 * what runs afterwards is the content that was checked. holdVerifiedProgram gives either an error
 * or a held object, whose runPath is handed to the process runner. The first test walks through
 * matching and refused inputs; the second changes the file between the hold and the start, then
 * really runs it. The program is a small shell script, so /bin/sh must exist.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/crypto.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using platform::holdVerifiedProgram;
using platform::ProgramTrust;
using testing::writeFile;

// Prints a fixed word and its arguments, so the output shows both which content ran and what it
// was given.
const std::string kScript = "#!/bin/sh\necho checked \"$@\"\n";

ProgramTrust digestOf(const std::string& content) {
  ProgramTrust trust;
  trust.sha256 = sha256Hex(content);
  return trust;
}

TEST(HeldProgram, RunsOnlyWhatMatchesItsDigest) {
  testing::TempDir dir;
  const fs::path program = dir / "redist" / "vcredist_x86.exe";
  writeFile(program, kScript);
  fs::permissions(program, fs::perms(0755));
  struct Case {
    std::string name;
    fs::path path;
    ProgramTrust trust;
    std::string error;  // the start of it; empty: held
  };
  ProgramTrust signerOnly;
  signerOnly.signer = "Microsoft Corporation";
  // The same digest value in capitals has to be refused: the comparison is case-sensitive and
  // expects lower-case hex.
  ProgramTrust upperCase = digestOf(kScript);
  for (char& c : upperCase.sha256) c = static_cast<char>(std::toupper(c));
  const Case cases[] = {
      {"listed digest", program, digestOf(kScript), ""},
      {"other digest", program, digestOf("#!/bin/sh\n"), "контрольная сумма не совпала: got=" + sha256Hex(kScript)},
      {"digest in capitals", program, upperCase, "контрольная сумма не совпала"},
      {"nothing to check with", program, ProgramTrust{}, "нечем проверить программу"},
      {"a signer alone is not checked here", program, signerOnly, "нечем проверить программу"},
      {"missing", dir / "redist" / "dxwebsetup.exe", digestOf(kScript), "open " + (dir / "redist").string()},
  };
  for (const Case& c : cases) {
    auto held = holdVerifiedProgram(c.path, c.trust);
    if (c.error.empty()) {
      ASSERT_TRUE(held) << c.name << ": " << held.error().text();
      EXPECT_EQ((*held)->proof(), "SHA-256 " + sha256Hex(kScript)) << c.name;
    } else {
      ASSERT_FALSE(held) << c.name;
      // Only the start is compared, so a case can leave out the part of the text that follows,
      // such as the rest of the path and the system's reason for the missing file.
      EXPECT_TRUE(held.error().text().starts_with(c.error)) << c.name << ": " << held.error().text();
    }
  }
}

// What runs is what was checked, whatever happens to the file between the check and the start: replaced
// through a rename, or rewritten in place, from another thread.
TEST(HeldProgram, ASwapAfterTheCheckDoesNotChangeWhatRuns) {
  testing::TempDir dir;
  const fs::path program = dir / "Папка с пробелами" / "dxwebsetup.exe";
  writeFile(program, kScript);
  fs::permissions(program, fs::perms(0755));
  auto held = holdVerifiedProgram(program, digestOf(kScript));
  ASSERT_TRUE(held) << held.error().text();

  const std::string swapped = "#!/bin/sh\necho swapped\n";
  std::thread([&] {
    // The two changes reach different things: a rewrite in place alters the file that an open
    // handle refers to, while the rename makes the path lead to another file.
    writeFile(program, "#!/bin/sh\necho rewritten\n");  // the same file, in place
    writeFile(dir / "other", swapped);
    fs::permissions(dir / "other", fs::perms(0755));
    fs::rename(dir / "other", program);
  }).join();
  // Proves that the swap took place; without it the test could pass on an untouched file.
  EXPECT_EQ(testing::readFile(program), swapped);

  platform::linux_impl::LinuxProcesses processes;
  platform::ProcessCommand run;
  // Started through the held object's path, as `program` now leads to the swapped script. `held`
  // stays in scope until the run has ended.
  run.program = (*held)->runPath();
  run.args = {"/Q"};
  auto outcome = processes.runAndWait(run);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->exitCode, 0);
  EXPECT_EQ(outcome->output, "checked /Q\n");
}

}  // namespace
}  // namespace varnok

/*
 * Drives the parts of a download by hand, without a server: the checks that judge an answer, the
 * sink that keeps a partial file on disk, and the retry loop. Between them the checks judge the
 * head, then the bytes as they come, then the end. The sink goes from `recover` through `begin`,
 * `write` and `settle` to `place`, and replays held bytes into a check so that a resumed download
 * is still judged as one whole file. Failures come back as a Status, and the tables compare its
 * text word for word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "service/http_client.h"
#include "support/fake_platform.h"
#include "support/recording_shell.h"
#include "transfer/file_sink.h"
#include "transfer/transfer.h"
#include "transfer/validators.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::writeFile;

// With no range given the header is left out, so answer(206) is a partial answer that does not say
// which bytes it carries.
HttpResponse answer(long status, std::string contentRange = {}) {
  HttpResponse head;
  head.status = status;
  if (!contentRange.empty()) head.headers.emplace_back("Content-Range", std::move(contentRange));
  return head;
}

TEST(ContentRangeCheck, ARangedAnswerMustBeTheRangeAsked) {
  struct Case {
    std::string name;
    std::optional<ByteRange> asked;
    HttpResponse head;
    // Decides what a 200 to a ranged request means: a download that starts over, or bytes other
    // than the ones needed.
    bool wholeAllowed;
    std::string error;  // empty: taken
  };
  // Both ends of a ByteRange are inclusive and -1 leaves the end open: {100, -1} of a 200 byte
  // file is bytes 100-199, {10, 19} is ten bytes.
  const Case cases[] = {
      {"the rest, as asked", ByteRange{100, -1}, answer(206, "bytes 100-199/200"), true, ""},
      {"a closed range, as asked", ByteRange{10, 19}, answer(206, "bytes 10-19/200"), true, ""},
      {"starts earlier", ByteRange{100, -1}, answer(206, "bytes 60-199/200"), true,
       "ответ начинается с 60 байта, а не с 100"},
      {"starts at the file's start", ByteRange{100, -1}, answer(206, "bytes 0-199/200"), true,
       "ответ начинается с 0 байта, а не с 100"},
      {"starts later", ByteRange{100, -1}, answer(206, "bytes 150-199/200"), true,
       "ответ начинается с 150 байта, а не с 100"},
      {"shorter than a closed range", ByteRange{10, 19}, answer(206, "bytes 10-14/200"), true,
       "ответ кончается на 14 байте, а не на 19"},
      {"no Content-Range", ByteRange{100, -1}, answer(206), true, "ответ 206 без Content-Range"},
      {"a Content-Range that names nothing", ByteRange{100, -1}, answer(206, "bytes */200"), true,
       "ответ 206 без Content-Range"},
      {"the whole file, which starts it over", ByteRange{100, -1}, answer(200), true, ""},
      {"the whole file, where only the range will do", ByteRange{100, -1}, answer(200), false,
       "сервер прислал весь файл вместо диапазона"},
      {"nothing asked", std::nullopt, answer(206, "bytes 5-9/10"), true, ""},
  };
  for (const Case& c : cases) {
    ContentRangeCheck check(c.wholeAllowed);
    Status checked = check.head(c.head, c.asked);
    EXPECT_EQ(checked ? "" : checked.error().text(), c.error) << c.name;
  }
}

TEST(LengthCheck, BoundsTheFileWhileItArrivesAndWhenItEnds) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> limit, exact;
    std::vector<std::string> pieces;
    std::string takeError, finishError;
  };
  // Too much is refused by take() on the piece that crosses the bound, here 3 + 4 = 7 over 6. Too
  // little shows only when nothing more comes, so finish() reports 3 of 6.
  const Case cases[] = {
      {"exactly the length", 6, 6, {"abc", "def"}, "", ""},
      {"past the limit", 6, 6, {"abc", "defg"}, "пришло больше 6 байт", ""},
      {"short of the length", 6, 6, {"abc"}, "", "пришло 3 байт из 6"},
      {"no bounds", std::nullopt, std::nullopt, {"abc", "defg"}, "", ""},
  };
  for (const Case& c : cases) {
    LengthCheck check(c.limit, c.exact);
    std::string takeError;
    for (const std::string& piece : c.pieces)
      if (Status taken = check.take(piece); !taken) takeError = taken.error().text();
    EXPECT_EQ(takeError, c.takeError) << c.name;
    // finish() is asked only where the pieces were taken, so the finishError of a refused case is
    // not compared.
    if (!c.takeError.empty()) continue;
    Status finished = check.finish();
    EXPECT_EQ(finished ? "" : finished.error().text(), c.finishError) << c.name;
  }
}

TEST(Sha256Check, TakesTheDigestOfWhatCameSinceTheLastRestart) {
  const std::string content = "the whole file";
  for (const std::string& expected : {std::string(), sha256Hex(content), std::string(64, '0')}) {
    Sha256Check check(expected);
    ASSERT_TRUE(check.take("bytes of an answer that started over"));
    // Without the restart the digest would also cover the abandoned answer's bytes.
    check.restart();
    ASSERT_TRUE(check.take("the whole"));
    ASSERT_TRUE(check.take(" file"));
    Status finished = check.finish();
    EXPECT_EQ(check.digest(), sha256Hex(content));
    EXPECT_EQ(static_cast<bool>(finished), expected != std::string(64, '0')) << expected;
  }
}

// A partial with a record, as a process killed mid-download leaves it: the partial longer than recorded.
struct ResumableSink : ::testing::Test {
  // Members are built in this order: `digest` reads `content`, and the two paths read `dir` and
  // `digest`, so none of them may move above what it uses.
  testing::TempDir dir;
  testing::RecordingShell shell;
  const std::string content = std::string(200 * 1024, 'a') + std::string(100 * 1024, 'b');
  const std::string digest = sha256Hex(content);
  // 153600 of 307200 bytes, a point inside the run of 'a': the rest is 51200 'a' and 102400 'b'.
  const std::int64_t flushed = 150 * 1024;
  fs::path partial = dir / (digest + ".part");
  fs::path record = dir / (digest + ".part.flushed");

  void SetUp() override {
    writeFile(partial, content.substr(0, static_cast<std::size_t>(flushed)) + "never reached the disk whole");
    writeFile(record, json{{"sha256", digest}, {"flushed", flushed}}.dump());
  }
};

TEST_F(ResumableSink, GoesOnFromTheRecordReadingItBackUnderTheResumingStage) {
  FileSink sink(partial, digest, &shell);
  // The file is longer than this, but only the recorded length counts; the tail behind it may be
  // damaged.
  ASSERT_EQ(sink.recover(), flushed);
  EXPECT_EQ(sink.resumeAt(), flushed);
  Sha256Check check(digest);
  // Feeds the held bytes to the check before new ones arrive. Otherwise its hash would cover the
  // rest alone and finish() would refuse a good file.
  ASSERT_TRUE(sink.begin(flushed, [&](std::string_view data) { return check.take(data); }));
  auto resuming = testing::stageCounts(shell.stages("resuming"));
  EXPECT_EQ(resuming.unit, "bytes");
  EXPECT_EQ(resuming.first, fmt::format("0/{}", flushed));
  EXPECT_EQ(resuming.last, fmt::format("{}/{}", flushed, flushed));
  EXPECT_TRUE(resuming.steady);
  const std::string rest = content.substr(static_cast<std::size_t>(flushed));
  ASSERT_TRUE(check.take(rest));
  ASSERT_TRUE(sink.write(rest));
  // Brings the record up to the full 307200 bytes, which is read back below.
  ASSERT_TRUE(sink.settle());
  ASSERT_TRUE(check.finish());
  EXPECT_EQ(json::parse(readFile(record)).at("flushed"), static_cast<std::int64_t>(content.size()));

  // Into its place only once checked; the record goes with it.
  const fs::path target = dir / "game" / "models" / "big.img";
  ASSERT_TRUE(sink.place(target));
  EXPECT_EQ(readFile(target), content);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(ResumableSink, AnAnswerThatStartsOverDropsWhatWasThereAndItsRecord) {
  FileSink sink(partial, digest, &shell);
  ASSERT_EQ(sink.recover(), flushed);
  std::int64_t replayed = 0;
  // Starting at 0 means the held bytes are given up, so none of them may reach the replay
  // callback.
  ASSERT_TRUE(sink.begin(0, [&](std::string_view data) -> Status {
    replayed += static_cast<std::int64_t>(data.size());
    return {};
  }));
  EXPECT_EQ(replayed, 0);
  EXPECT_TRUE(shell.stages("resuming").empty());
  // The record is back at 0 before the first new byte is written. Left at 153600, it would vouch
  // for bytes that are gone.
  EXPECT_EQ(json::parse(readFile(record)).at("flushed"), 0);
  ASSERT_TRUE(sink.write("new"));
  ASSERT_TRUE(sink.close());
  EXPECT_EQ(readFile(partial), "new");
}

TEST_F(ResumableSink, ARecordOfAnotherDigestIsNeverContinued) {
  // Only the digest differs. Going on from here would join parts of two files, so recover()
  // answers 0 and removes both the partial and its record.
  writeFile(record, json{{"sha256", std::string(64, 'c')}, {"flushed", flushed}}.dump());
  FileSink sink(partial, digest, &shell);
  EXPECT_EQ(sink.recover(), 0);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(ResumableSink, WhatTheSinkHoldsIsCheckedWithoutARequest) {
  writeFile(partial, content);
  writeFile(record, json{{"sha256", digest}, {"flushed", content.size()}}.dump());
  // The second round recovers the full size again, so checkHeld() has to leave the partial and its
  // record in place after the first.
  for (const std::string& expected : {digest, std::string(64, '0')}) {
    FileSink sink(partial, digest, &shell);
    ASSERT_EQ(sink.recover(), static_cast<std::int64_t>(content.size()));
    Sha256Check check(expected);
    TransferEnd end = checkHeld(sink, {&check});
    EXPECT_EQ(check.digest(), digest);
    EXPECT_EQ(end.done(), expected == digest);
    if (!end.done()) {
      EXPECT_EQ(end.kind, TransferEnd::Kind::refused);
      EXPECT_EQ(end.refusedBy, &check);
    }
  }
}

TEST(FileSink, APartialThatCannotBeMadeSaysWhichStepFailed) {
  testing::TempDir dir;
  writeFile(dir / "a file", "not a folder");
  // The parent is a regular file, so the folder step fails before an open is tried.
  FileSink inFile(dir / "a file" / "partial", nullptr);
  Status begun = inFile.begin(0, {});
  ASSERT_FALSE(begun);
  EXPECT_EQ(inFile.failedStep(), FileSink::Step::folder);

  fs::create_directories(dir / "a folder");
  // Here the parent exists, but the partial's own path is a folder and cannot be opened for
  // writing.
  FileSink onFolder(dir / "a folder", nullptr);
  ASSERT_FALSE(onFolder.begin(0, {}));
  EXPECT_EQ(onFolder.failedStep(), FileSink::Step::open);
}

TEST(Attempts, RetryUntilOneSucceedsTheCountRunsOutOrTheFailureIsFinal) {
  struct Case {
    std::string name;
    int succeedsAt;  // 0: never
    int finalAt;     // 0: no failure is final
    int attempts;
    std::string error;
  };
  // Attempts count from 1, so a 0 in either column never matches one.
  const Case cases[] = {
      {"the second succeeds", 2, 0, 2, ""},
      {"all fail", 0, 0, kAttempts, fmt::format("отказ {}", kAttempts)},
      {"a final failure", 0, 1, 1, "отказ 1"},
  };
  for (const Case& c : cases) {
    int attempts = 0;
    std::vector<int> told;
    Status result = withAttempts(
        [&](int attempt) -> Status {
          attempts = attempt;
          if (attempt == c.succeedsAt) return {};
          return fail(fmt::format("отказ {}", attempt));
        },
        [&](int attempt, const Error&) {
          told.push_back(attempt);
          // Agrees to go on even after the last permitted attempt, so in "all fail" it is the
          // count alone that stops the loop.
          return RetryDecision{.again = attempt != c.finalAt};
        });
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(result ? "" : result.error().text(), c.error) << c.name;
    // The last failure is told too: success on attempt 2 leaves one told, a final failure on
    // attempt 1 also one, and running out leaves kAttempts.
    EXPECT_EQ(static_cast<int>(told.size()), c.succeedsAt ? c.succeedsAt - 1 : c.attempts) << c.name;
  }
  EXPECT_EQ(attemptText(2), fmt::format("попытка 2/{}", kAttempts));
}

}  // namespace
}  // namespace varnok

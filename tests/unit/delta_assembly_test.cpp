// A changed file planned from the old one and put together from the plan's copies and the bytes that come
// for its fetched spans, without a network: what comes is cut from the new file here, the way a server would
// send it (in pieces, with merged ranges, or wrong).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "delta/block_sums.h"
#include "delta/chunk_index.h"
#include "delta/chunker.h"
#include "delta/delta_assembly.h"
#include "delta/delta_plan.h"
#include "support/fake_platform.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;

std::string randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::int64_t fetchedBytes(const DeltaPlan& plan) {
  std::int64_t bytes = 0;
  for (const ByteSpan& span : fetchedSpans(plan)) bytes += span.length;
  return bytes;
}

struct DeltaAssemblyTest : ::testing::Test {
  void SetUp() override {
    old_ = randomBytes(6 * kMiB, 1);
    new_ = old_;
    new_.replace(2 * kMiB + 5, 40 * 1024, randomBytes(40 * 1024, 2));  // edited in place
    new_.insert(4 * kMiB, randomBytes(100 * 1024, 3));                 // and inserted
    testing::writeFile(dir_ / "old", old_);
    testing::writeFile(dir_ / "new", new_);
    auto index = indexFile(dir_ / "new");
    ASSERT_TRUE(index) << index.error().text();
    index_ = *index;
    auto sums = encodeBlockSums(dir_ / "new", index_);
    ASSERT_TRUE(sums) << sums.error().text();
    sums_ = *sums;
    auto chunks = cutOldFile(dir_ / "old", "old", [](std::size_t) {});
    ASSERT_TRUE(chunks) << chunks.error().text();
    chunks_ = *chunks;
  }

  DeltaPlan refinedPlan() {
    auto plan = planDelta(index_, chunks_, 0, static_cast<std::int64_t>(new_.size()));
    EXPECT_TRUE(plan) << plan.error().text();
    BlockRefinement refinement(*plan, index_, static_cast<std::int64_t>(old_.size()));
    EXPECT_FALSE(refinement.empty());
    for (const std::vector<ByteSpan>& request : rangeRequests(refinement.ranges()))
      for (const ByteSpan& span : request)
        EXPECT_TRUE(refinement.take(span.offset, std::string_view(sums_).substr(span.offset, span.length)));
    EXPECT_TRUE(refinement.complete());
    std::ifstream old(dir_ / "old", std::ios::binary);
    refinement.apply(*plan, old);
    return *plan;
  }

  // Assembles `plan` with `send` delivering the fetched bytes; returns what was built.
  Status assemble(const DeltaPlan& plan, const std::function<Status(DeltaAssembly&)>& send, std::string& built,
                  DeltaAssembly::Output output = {}) {
    if (!output) output = [&](std::string_view data) -> Status {
      built.append(data);
      return {};
    };
    DeltaAssembly assembly(index_, plan, "new", output, [] {});
    Status status = assembly.open(dir_ / "old");
    if (status) status = send(assembly);
    if (status) status = assembly.complete();
    fault_ = assembly.fault();
    return status;
  }

  testing::TempDir dir_;
  std::string old_, new_, sums_;
  ChunkIndex index_;
  OldChunks chunks_;
  std::optional<std::string> fault_;
};

// Only the changed blocks are fetched; sent in small pieces, request by request, they and the old file's
// copies make the new file exactly, also when a server merges the ranges into one that covers copied bytes.
TEST_F(DeltaAssemblyTest, BuildsTheNewFileFromCopiesAndFetchedBytes) {
  auto whole = planDelta(index_, chunks_, 0, static_cast<std::int64_t>(new_.size()));
  ASSERT_TRUE(whole);
  const DeltaPlan plan = refinedPlan();
  EXPECT_LT(plan.fetchBytes, whole->fetchBytes);
  EXPECT_EQ(fetchedBytes(plan), plan.fetchBytes);
  EXPECT_LT(plan.fetchBytes, 140 * 1024 + 16 * 1024);
  EXPECT_EQ(plan.fetchBytes + plan.reusedBytes, static_cast<std::int64_t>(new_.size()));

  auto inPieces = [&](DeltaAssembly& assembly) -> Status {
    for (const std::vector<ByteSpan>& request : rangeRequests(fetchedSpans(plan))) {
      for (const ByteSpan& span : request)
        for (std::int64_t at = span.offset; at < span.end(); at += 1000)
          if (auto taken = assembly.take(at, std::string_view(new_).substr(at, std::min<std::int64_t>(1000, span.end() - at))); !taken)
            return taken;
      if (auto all = assembly.reached(request.back().end()); !all) return all;
    }
    return {};
  };
  auto merged = [&](DeltaAssembly& assembly) -> Status {
    std::vector<ByteSpan> spans = fetchedSpans(plan);
    std::int64_t from = spans.front().offset, to = spans.back().end();
    return assembly.take(from, std::string_view(new_).substr(from, to - from));
  };
  for (const auto& send : {std::function<Status(DeltaAssembly&)>(inPieces), std::function<Status(DeltaAssembly&)>(merged)}) {
    std::string built;
    Status status = assemble(plan, send, built);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_FALSE(fault_);
    EXPECT_TRUE(built == new_);
  }
}

// A resumed build starts at the chunk boundary at or before what the partial holds.
TEST_F(DeltaAssemblyTest, ResumedPlanStartsAtAChunkBoundary) {
  const std::int64_t resumeAt = 3 * kMiB + 7;
  auto plan = planDelta(index_, chunks_, resumeAt, static_cast<std::int64_t>(new_.size()) - resumeAt);
  ASSERT_TRUE(plan);
  EXPECT_LE(plan->start, resumeAt);
  EXPECT_GT(plan->start, resumeAt - static_cast<std::int64_t>(ChunkerLimits::kMax));
  ASSERT_FALSE(plan->segments.empty());
  EXPECT_EQ(plan->segments.front().offset, plan->start);
  EXPECT_EQ(plan->segments.back().end(), static_cast<std::int64_t>(new_.size()));
  // A plan that costs the whole file's download is refused.
  auto tooDear = planDelta(index_, chunks_, 0, plan->fetchBytes);
  EXPECT_FALSE(tooDear);
}

// Wrong answers end the assembly with a fault on the content; a failing output ends it with the output's
// own error and no fault.
TEST_F(DeltaAssemblyTest, WrongBytesAreAFaultAndNeverPassedOn) {
  const DeltaPlan plan = refinedPlan();
  const std::vector<ByteSpan> spans = fetchedSpans(plan);
  ASSERT_GE(spans.size(), 2u);
  const ByteSpan first = spans.front(), last = spans.back();
  auto bytes = [&](std::int64_t at, std::int64_t length) { return std::string_view(new_).substr(at, length); };
  auto all = [&](DeltaAssembly& a, const std::vector<ByteSpan>& which) -> Status {
    for (const ByteSpan& span : which)
      if (auto taken = a.take(span.offset, bytes(span.offset, span.length)); !taken) return taken;
    return {};
  };
  const struct {
    const char* name;
    std::function<Status(DeltaAssembly&)> send;
    std::string fault;
  } cases[] = {
      {"a changed byte",
       [&](DeltaAssembly& a) {
         std::string spoiled(bytes(first.offset, first.length));
         spoiled[spoiled.size() / 2] ^= 1;
         return a.take(first.offset, spoiled);
       },
       "не совпал с индексом"},
      {"a span missing", [&](DeltaAssembly& a) { return all(a, {first}); }, "сервер прислал не все диапазоны"},
      {"a span cut short",
       [&](DeltaAssembly& a) -> Status {
         if (auto taken = all(a, std::vector<ByteSpan>(spans.begin(), spans.end() - 1)); !taken) return taken;
         if (auto taken = a.take(last.offset, bytes(last.offset, last.length - 1)); !taken) return taken;
         return a.reached(last.end());
       },
       "сервер прислал не все диапазоны"},
      {"a gap in a span",
       [&](DeltaAssembly& a) { return a.take(first.offset + 1, bytes(first.offset + 1, first.length - 1)); },
       "сервер пропустил часть диапазона"},
      {"bytes past the file",
       [&](DeltaAssembly& a) -> Status {
         if (auto taken = all(a, spans); !taken) return taken;
         return a.take(static_cast<std::int64_t>(new_.size()), "x");
       },
       "сервер прислал не те диапазоны"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string built;
    Status status = assemble(plan, c.send, built);
    ASSERT_FALSE(status);
    ASSERT_TRUE(fault_);
    EXPECT_NE(fault_->find(c.fault), std::string::npos) << *fault_;
    // What was passed on is the new file's start: a wrong chunk never is.
    EXPECT_TRUE(std::string_view(new_).starts_with(built));
  }

  std::string built;
  Status status = assemble(plan, [&](DeltaAssembly& a) { return all(a, spans); }, built,
                           [](std::string_view) -> Status { return fail("диск полон"); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "диск полон");
  EXPECT_FALSE(fault_);
}

// Sums that do not begin with the sums' header, or that come only in part, are refused.
TEST_F(DeltaAssemblyTest, BlockSumsMustComeWholeAndBeSums) {
  auto plan = planDelta(index_, chunks_, 0, static_cast<std::int64_t>(new_.size()));
  ASSERT_TRUE(plan);
  BlockRefinement notSums(*plan, index_, static_cast<std::int64_t>(old_.size()));
  BlockRefinement inPart(*plan, index_, static_cast<std::int64_t>(old_.size()));
  const std::vector<ByteSpan> ranges = inPart.ranges();
  ASSERT_GE(ranges.size(), 2u);
  for (const ByteSpan& span : ranges) {
    EXPECT_TRUE(notSums.take(span.offset, std::string(static_cast<std::size_t>(span.length), 'x')));
    if (&span != &ranges.back()) {
      EXPECT_TRUE(inPart.take(span.offset, std::string_view(sums_).substr(span.offset, span.length)));
    }
  }
  EXPECT_FALSE(notSums.complete());
  EXPECT_FALSE(inPart.complete());
}

}  // namespace
}  // namespace varnok

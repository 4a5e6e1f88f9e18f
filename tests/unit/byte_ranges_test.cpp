/*
 * Checks the reading of partial HTTP responses: the Content-Range value, the boundary in a
 * multipart content type, and a push reader that takes the body in pieces. The reader gets the
 * boundary and a sink at construction; feed() pushes bytes through it, and the sink receives part
 * data with its offset in the whole resource. A failure comes back from feed(), while done() tells
 * whether the closing delimiter was seen.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "service/byte_ranges.h"

namespace varnok {
namespace {

TEST(ContentRange, ParsesTheBytesItNamesAndRefusesTheRest) {
  struct Case {
    std::string value;
    bool valid;
    std::int64_t first = 0, last = 0;
  };
  const Case cases[] = {
      {"bytes 0-99/100", true, 0, 99},
      {"bytes 100-199/*", true, 100, 199},
      {"bytes 7-7/8", true, 7, 7},
      {"bytes 5-4/10", false},           // ends before it starts
      {"bytes */100", false},            // the form of a 416
      {"bytes -5/10", false},
      {"bytes 1-/10", false},
      {"bytes 0-9", false},              // no total
      {"bytes 0/9-10", false},           // the slash before the dash
      {"octets 0-9/10", false},
      {"bytes 0x1-9/10", false},
      {"bytes 1234567890123456789-1234567890123456790/*", false},  // past what a count holds
      {"", false},
  };
  for (const Case& c : cases) {
    auto range = parseContentRange(c.value);
    ASSERT_EQ(range.has_value(), c.valid) << c.value;
    // Refused values end here, since there is no range to dereference.
    if (!range) continue;
    EXPECT_EQ(range->first, c.first) << c.value;
    EXPECT_EQ(range->last, c.last) << c.value;
    // Both ends are inclusive, so 0-99 is 100 bytes and 7-7 is one.
    EXPECT_EQ(range->length(), c.last - c.first + 1) << c.value;
  }
}

TEST(ContentRange, BoundaryOfAMultipartType) {
  // Quotes are stripped, a following parameter is cut off, and a missing boundary gives an empty
  // string.
  const std::pair<std::string, std::string> cases[] = {
      {"multipart/byteranges; boundary=abc", "abc"},
      {"multipart/byteranges; boundary=\"a b\"", "a b"},
      {"multipart/byteranges; boundary=abc; charset=x", "abc"},
      {"multipart/byteranges", ""},
  };
  for (const auto& [type, boundary] : cases) EXPECT_EQ(boundaryOf(type), boundary) << type;
}

// What a multipart reader handed on: each piece with its offset.
struct Received {
  std::vector<std::pair<std::int64_t, std::string>> pieces;
  // The pieces joined where one goes on from the last.
  std::vector<std::pair<std::int64_t, std::string>> joined() const {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& [at, data] : pieces) {
      // With pieces (2, "a"), (3, "bc"), (8, "de"), 2 + 1 == 3 extends the first entry to "abc"; 2
      // + 3 is not 8, so "de" opens a new one.
      if (!out.empty() && out.back().first + static_cast<std::int64_t>(out.back().second.size()) == at)
        out.back().second += data;
      else
        out.emplace_back(at, data);
    }
    return out;
  }
};

// The parts differ on purpose: another header before the range, then a lower-case name with extra
// spaces. Text after the closing delimiter must not reach the sink.
const std::string kBody =
    "\r\n--XY\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 2-4/10\r\n\r\nabc"
    "\r\n--XY\r\ncontent-range:   bytes 8-9/10\r\n\r\nde"
    "\r\n--XY--\r\nepilogue";

TEST(ByteRangesReader, HandsOnEachPartAtItsOffsetHoweverTheBodyIsCut) {
  // A piece of one byte splits every delimiter, line end and header.
  for (std::size_t piece : {kBody.size(), std::size_t{1}, std::size_t{3}, std::size_t{17}}) {
    Received received;
    ByteRangesReader reader("XY", [&](std::int64_t at, std::string_view data) -> Status {
      received.pieces.emplace_back(at, std::string(data));
      return {};
    });
    for (std::size_t at = 0; at < kBody.size(); at += piece)
      ASSERT_TRUE(reader.feed(std::string_view(kBody).substr(at, piece))) << piece;
    EXPECT_TRUE(reader.done()) << piece;
    using Pieces = std::vector<std::pair<std::int64_t, std::string>>;
    // Compared joined, because how often the sink is called may depend on the cut.
    EXPECT_EQ(received.joined(), (Pieces{{2, "abc"}, {8, "de"}})) << piece;
  }
}

TEST(ByteRangesReader, RefusesWhatIsNoPartAndPassesOnTheSinksRefusal) {
  struct Case {
    std::string name, body, error;
    bool sinkRefuses = false;
  };
  const Case cases[] = {
      {"part without a range", "--XY\r\nContent-Type: x\r\n\r\nabc", "часть ответа без Content-Range"},
      {"part with a broken range", "--XY\r\nContent-Range: bytes 9-2/10\r\n\r\nabc", "часть ответа без Content-Range"},
      {"head that never ends", "--XY\r\n" + std::string(9000, 'h'), "заголовок части ответа слишком длинный"},
      {"sink refuses", kBody, "no room", true},
  };
  for (const Case& c : cases) {
    ByteRangesReader reader("XY", [&](std::int64_t, std::string_view) -> Status {
      // This text must come out of feed() unchanged.
      if (c.sinkRefuses) return fail("no room");
      return {};
    });
    Status fed = reader.feed(c.body);
    ASSERT_FALSE(fed) << c.name;
    EXPECT_EQ(fed.error().text(), c.error) << c.name;
    EXPECT_FALSE(reader.done()) << c.name;
  }
}

TEST(ByteRangesReader, ABodyCutBeforeItsClosingDelimiterIsNotDone) {
  ByteRangesReader reader("XY", [](std::int64_t, std::string_view) -> Status { return {}; });
  // The body stops right after "de". Feeding it still succeeds, so a caller learns of the
  // truncation only from done().
  ASSERT_TRUE(reader.feed(kBody.substr(0, kBody.find("\r\n--XY--"))));
  EXPECT_FALSE(reader.done());
}

}  // namespace
}  // namespace varnok

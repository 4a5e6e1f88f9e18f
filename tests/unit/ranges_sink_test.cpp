// The sinks the large-file route adds to the transfer: ranged answers handed on at their offsets, and small
// answers kept in memory.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "service/http_client.h"
#include "transfer/memory_sink.h"
#include "transfer/ranges_sink.h"

namespace varnok {
namespace {

HttpResponse answer(long status, std::vector<std::pair<std::string, std::string>> headers) {
  HttpResponse head;
  head.status = status;
  head.headers = std::move(headers);
  return head;
}

const std::string kMultipart =
    "\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 10-12/100\r\n\r\nabc"
    "\r\n--B\r\nContent-Range: bytes 50-51/100\r\n\r\nxy\r\n--B--\r\n";

// Each byte reaches the target at its offset, from one part or several, however the body is cut; a body
// cut before its closing delimiter is not complete; a whole answer or a part with no place is refused.
TEST(RangesSink, HandsEachByteOnAtItsOffset) {
  struct Case {
    std::string name;
    HttpResponse head;
    std::string body;
    std::string refused;  // the head's refusal; empty: taken
    std::vector<std::pair<std::int64_t, std::string>> bytes;
    bool complete;
  };
  const Case cases[] = {
      {"one part", answer(206, {{"Content-Range", "bytes 20-24/100"}}), "hello", "", {{20, "hello"}}, true},
      {"several parts", answer(206, {{"Content-Type", "multipart/byteranges; boundary=B"}}), kMultipart, "",
       {{10, "abc"}, {50, "xy"}}, true},
      {"several parts, cut", answer(206, {{"Content-Type", "multipart/byteranges; boundary=B"}}),
       kMultipart.substr(0, kMultipart.size() - 9), "", {{10, "abc"}, {50, "xy"}}, false},
      {"the whole file", answer(200, {}), "", "сервер не поддерживает Range", {}, true},
      {"no Content-Range", answer(206, {}), "", "ответ 206 без Content-Range", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::int64_t, std::string>> got;
    RangesSink sink([&](std::int64_t offset, std::string_view data) -> Status {
      if (!got.empty() && got.back().first + static_cast<std::int64_t>(got.back().second.size()) == offset)
        got.back().second.append(data);
      else
        got.emplace_back(offset, std::string(data));
      return {};
    });
    Status head = sink.head(c.head, std::nullopt);
    EXPECT_EQ(head ? "" : head.error().text(), c.refused);
    if (!head) continue;
    ASSERT_TRUE(sink.begin(0, {}));
    for (std::size_t at = 0; at < c.body.size(); at += 4) ASSERT_TRUE(sink.write(std::string_view(c.body).substr(at, 4)));
    EXPECT_EQ(got, c.bytes);
    EXPECT_EQ(sink.complete(), c.complete);
  }
}

// An answer that starts over replaces what came before; one that would continue past what is held is refused.
TEST(MemorySink, KeepsWhatCameSinceItsStart) {
  MemorySink sink;
  ASSERT_TRUE(sink.begin(0, {}));
  ASSERT_TRUE(sink.write("first"));
  ASSERT_TRUE(sink.begin(0, {}));
  ASSERT_TRUE(sink.write("second"));
  EXPECT_EQ(sink.bytes(), "second");
  std::string replayed;
  ASSERT_TRUE(sink.begin(3, [&](std::string_view data) -> Status {
    replayed.append(data);
    return {};
  }));
  EXPECT_EQ(replayed, "sec");
  EXPECT_FALSE(sink.begin(10, {}));
}

}  // namespace
}  // namespace varnok

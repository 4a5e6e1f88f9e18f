// Which content host a call asks next: priority, then the speed measured now, and hosts dropped for the
// rest of the call.

#include <gtest/gtest.h>

#include "hosts/host_choice.h"

namespace varnok {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<std::string> urlsOf(const std::vector<ContentHost>& hosts) {
  std::vector<std::string> urls;
  for (const ContentHost& host : hosts) urls.push_back(host.url);
  return urls;
}

TEST(HostChoice, PriorityThenTheUnmeasuredThenTheFaster) {
  HostChoice choice({{"https://slow.example", 10, ""},
                     {"https://fast.example", 10, ""},
                     {"https://later.example", 20, ""},
                     {"https://first.example", 5, ""},
                     {"https://new.example", 10, ""}});
  EXPECT_EQ(urlsOf(choice.order()), (std::vector<std::string>{"https://first.example", "https://slow.example",
                                                              "https://fast.example", "https://new.example",
                                                              "https://later.example"}));
  EXPECT_FALSE(choice.measured("https://slow.example/files/a", 1 << 20, seconds(4)));
  EXPECT_FALSE(choice.measured("https://fast.example/files/b", 8 << 20, seconds(4)));
  EXPECT_FALSE(choice.measured("https://later.example/files/c", 80 << 20, seconds(4)));  // speed never beats priority
  EXPECT_EQ(urlsOf(choice.order()), (std::vector<std::string>{"https://first.example", "https://new.example",
                                                              "https://fast.example", "https://slow.example",
                                                              "https://later.example"}));
  // The fast one slows down: within a few windows it falls behind.
  for (int window = 0; window < 4; ++window) choice.measured("https://fast.example/files/b", 256 << 10, seconds(4));
  EXPECT_EQ(urlsOf(choice.order())[2], "https://slow.example");
}

TEST(HostChoice, ADroppedHostIsGoneForTheRestOfTheCallAndTheServiceStaysLast) {
  HostChoice choice({{"https://a.example/varnok/", 1, ""}, {"https://a.example/varnok2", 2, ""}});
  const std::string service = "https://api.example/api/v1/client/files?path=x";
  EXPECT_EQ(choice.urls("files/abc", service),
            (std::vector<std::string>{"https://a.example/varnok/files/abc", "https://a.example/varnok2/files/abc",
                                      service}));

  EXPECT_EQ(choice.drop("https://a.example/varnok/files/abc", "ответ со статусом 503", 0),
            "https://a.example/varnok/: ответ со статусом 503 после 0 байт");
  EXPECT_EQ(choice.drop("https://a.example/varnok/files/def", "соединение оборвалось", 16384), std::nullopt);
  EXPECT_EQ(choice.drop("https://elsewhere.example/files/abc", "соединение оборвалось", 1), std::nullopt);
  EXPECT_EQ(choice.drop(service, "соединение оборвалось", 1), std::nullopt);
  EXPECT_TRUE(choice.dropped("https://a.example/varnok/files/xyz"));
  EXPECT_FALSE(choice.dropped("https://a.example/varnok2/files/xyz"));  // another host under a longer address
  EXPECT_EQ(choice.urls("files/abc", service),
            (std::vector<std::string>{"https://a.example/varnok2/files/abc", service}));
  EXPECT_EQ(choice.measured("https://a.example/varnok/files/abc", 1, seconds(10)), std::nullopt);

  choice.drop("https://a.example/varnok2/files/abc", "неверный SHA-256", 4096);
  EXPECT_EQ(choice.urls("files/abc", service), std::vector<std::string>{service});
}

TEST(HostChoice, AHostBelowTheFloorForAWholeWindowIsDropped) {
  struct Case {
    const char* name;
    std::int64_t bytes;
    milliseconds elapsed;
    std::optional<std::string> report;
  };
  const Case cases[] = {
      {"the first 16 KB, then silence", 16 << 10, milliseconds(3000),
       "https://a.example: медленнее 64 КБ/с: 16384 байт за 3.0 с после 16384 байт"},
      {"slow, but not for a whole window yet", 1 << 10, milliseconds(2999), std::nullopt},
      {"at the floor", 192 << 10, milliseconds(3000), std::nullopt},
      {"fast", 100 << 20, milliseconds(5000), std::nullopt},
      {"no time at all", 10, milliseconds(0), std::nullopt},
  };
  for (const Case& c : cases) {
    HostChoice choice({{"https://a.example", 1, ""}}, {.floorBytesPerSecond = 64 << 10, .floorWindow = seconds(3)});
    EXPECT_EQ(choice.measured("https://a.example/archive/x.zip", c.bytes, c.elapsed), c.report) << c.name;
    EXPECT_EQ(choice.dropped("https://a.example/archive/x.zip"), c.report.has_value()) << c.name;
  }
}

TEST(HostChoice, TheFloorHoldsForAllOfAHostsExchangesTogether) {
  using Clock = HostChoice::Clock;
  HostChoice choice({{"https://a.example", 1, ""}, {"https://b.example", 1, ""}},
                    {.floorBytesPerSecond = 64 << 10, .floorWindow = seconds(3)});
  const Clock::time_point start{};
  // Four requests share a's line, each at 25 KB/s: 100 KB/s together, above the floor (the window is judged
  // at the first piece after its end, before the others' pieces of that tick).
  for (int i = 0; i < 4; ++i) choice.exchangeStarts("https://a.example/files/" + std::to_string(i), start);
  for (int tick = 1; tick <= 3; ++tick)
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(choice.received("https://a.example/files/x", 25 << 10, start + seconds(tick)), std::nullopt);
  EXPECT_FALSE(choice.dropped("https://a.example"));
  // The next window starts where the last ended (with the three pieces that came after its end); one request
  // alone then is below the floor.
  for (int i = 0; i < 3; ++i) choice.exchangeEnds("https://a.example/files/" + std::to_string(i), start + seconds(3));
  EXPECT_EQ(choice.received("https://a.example/files/3", 40 << 10, start + seconds(5)), std::nullopt);
  EXPECT_EQ(choice.received("https://a.example/files/3", 20 << 10, start + seconds(6)),
            "https://a.example: медленнее 64 КБ/с: 138240 байт за 3.0 с после 138240 байт");
  // One of a's requests getting nothing while another brings bytes is a stuck request, not a silent host;
  // once none brings any for as long, the host is silent.
  choice.heard("https://a.example/files/3", start + seconds(6));
  EXPECT_FALSE(choice.silentSince("https://a.example", start + seconds(5)));
  EXPECT_TRUE(choice.silentSince("https://a.example", start + seconds(6)));
  // A host's window starts with its first exchange: b, asked only now, is not judged by the time before.
  choice.exchangeStarts("https://b.example/files/y", start + seconds(10));
  EXPECT_EQ(choice.received("https://b.example/files/y", 0, start + seconds(12)), std::nullopt);
  EXPECT_FALSE(choice.dropped("https://b.example"));
  EXPECT_FALSE(choice.silentSince("https://b.example", start + seconds(9)));  // its start counts as a byte
}

// Only the time a host has exchanges running is its own: met by one short request after another, a slow host
// is judged over their time together, and the launcher's pauses between requests never count against it.
TEST(HostChoice, TheFloorCountsOnlyTheTimeAHostHasExchangesRunning) {
  using Clock = HostChoice::Clock;
  HostChoice choice({{"https://a.example", 1, ""}, {"https://b.example", 1, ""}},
                    {.floorBytesPerSecond = 64 << 10, .floorWindow = seconds(3)});
  const Clock::time_point start{};
  // a: requests of a second each at 20 KB/s, 100 ms apart.
  std::optional<std::string> report;
  for (int i = 0; i < 3; ++i) {
    const Clock::time_point from = start + milliseconds(1100 * i);
    choice.exchangeStarts("https://a.example/files/x", from);
    report = choice.received("https://a.example/files/x", 20 << 10, from + seconds(1));
    choice.exchangeEnds("https://a.example/files/x", from + seconds(1));
    if (i < 2) {
      EXPECT_EQ(report, std::nullopt) << i;
    }
  }
  EXPECT_EQ(report, "https://a.example: медленнее 64 КБ/с: 61440 байт за 3.0 с после 61440 байт");
  // b: fast, then idle for longer than half the window while the launcher works, then asked again.
  choice.exchangeStarts("https://b.example/files/y", start);
  EXPECT_EQ(choice.received("https://b.example/files/y", 100 << 10, start + milliseconds(500)), std::nullopt);
  choice.exchangeEnds("https://b.example/files/y", start + milliseconds(500));
  choice.exchangeStarts("https://b.example/files/z", start + seconds(3));
  EXPECT_EQ(choice.received("https://b.example/files/z", 0, start + milliseconds(3100)), std::nullopt);
  EXPECT_FALSE(choice.dropped("https://b.example"));
}

}  // namespace
}  // namespace varnok

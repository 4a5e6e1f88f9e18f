#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "transfer/speed_limit.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using Clock = SpeedLimit::Clock;

constexpr std::int64_t MB = 1024 * 1024;
const Clock::time_point t0 = Clock::time_point{} + 1000h;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(SpeedLimit, ChargesWaitForTheirShareOfTheRate) {
  struct Charge {
    Clock::duration at;  // since t0
    std::int64_t bytes;
    double waitMs;  // what the taker waits from `at`
  };
  struct Case {
    std::string name;
    std::int64_t rate;
    std::vector<Charge> charges;
  };
  const Case cases[] = {
      {"no limit", 0, {{0ms, 100 * MB, 0}, {0ms, 100 * MB, 0}}},
      // A tenth of a second's worth passes at once; beyond it every byte waits for the rate.
      {"an idle budget lets a burst through", MB, {{0ms, MB / 10, 0}, {0ms, MB / 10, 100}, {0ms, MB / 10, 200}}},
      {"a piece larger than the burst waits for its excess", MB, {{0ms, MB, 900}}},
      // Three transfers charging at once queue one behind the other: together they get the rate.
      {"several takers share one rate", 2 * MB,
       {{0ms, MB / 5, 0}, {0ms, MB / 5, 100}, {0ms, MB / 5, 200}, {200ms, MB / 5, 100}}},
      // Time spent idle is not saved up beyond the burst.
      {"idle time does not bank bytes", MB, {{0ms, MB / 10, 0}, {10s, MB / 10, 0}, {10s, MB / 10, 100}}},
      {"nothing charged, nothing waited", MB, {{0ms, 0, 0}, {0ms, MB / 10, 0}}},
  };
  for (const Case& c : cases) {
    SpeedLimit limit;
    limit.setRate(c.rate, t0 - 1h);  // idle since
    for (std::size_t i = 0; i < c.charges.size(); ++i) {
      const Charge& charge = c.charges[i];
      EXPECT_NEAR(millis(limit.charge(charge.bytes, t0 + charge.at)), charge.waitMs, 0.01)
          << c.name << ", charge " << i + 1;
    }
  }
}

// Transfers that each hand on a piece once its wait is over, then charge the next, on a clock of their own.
struct Simulation {
  SpeedLimit& limit;
  std::vector<Clock::time_point> next;  // when each transfer charges its next piece
  std::int64_t piece = 16 * 1024;

  // Runs every transfer up to `until`; answers the bytes handed on from `from` to `until`.
  std::int64_t run(Clock::time_point from, Clock::time_point until) {
    std::int64_t passed = 0;
    for (;;) {
      auto first = std::min_element(next.begin(), next.end());
      if (*first >= until) return passed;
      Clock::time_point handedOn = *first + limit.charge(piece, *first);
      if (handedOn >= from && handedOn < until) passed += piece;
      *first = handedOn;
    }
  }
};

TEST(SpeedLimit, ThreeTransfersTogetherKeepToTheRateAndFollowAChange) {
  SpeedLimit limit;
  limit.setRate(5 * MB, t0);
  Simulation transfers{limit, {t0, t0, t0}};
  const double first = static_cast<double>(transfers.run(t0, t0 + 20s)) / 20.0;
  EXPECT_NEAR(first, 5.0 * MB, 0.01 * 5 * MB);

  // Down to 1 МБ/с mid-way: a second later the rate is the new one.
  limit.setRate(MB, t0 + 20s);
  transfers.run(t0 + 20s, t0 + 21s);
  const double second = static_cast<double>(transfers.run(t0 + 21s, t0 + 31s)) / 10.0;
  EXPECT_NEAR(second, 1.0 * MB, 0.01 * MB);

  // And no limit at all: nothing waits any more.
  limit.setRate(0, t0 + 31s);
  EXPECT_EQ(limit.charge(100 * MB, t0 + 31s), Clock::duration::zero());
}

TEST(SpeedLimit, AWaitingTransferGoesOnWhenTheRateChanges) {
  struct Case {
    std::string name;
    std::int64_t newRate;
  };
  const Case cases[] = {{"the limit is lifted", 0}, {"a higher limit", 100 * MB}};
  for (const Case& c : cases) {
    SpeedLimit limit;
    limit.setRate(1);  // a byte a second: a megabyte would take twelve days
    std::thread transfer([&] { limit.take(MB); });
    while (limit.waiting() == 0) std::this_thread::yield();
    limit.setRate(c.newRate);
    transfer.join();  // returns only because the change woke it
    EXPECT_EQ(limit.waiting(), 0) << c.name;
  }
}

}  // namespace
}  // namespace varnok

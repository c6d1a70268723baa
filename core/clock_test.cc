#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/state_store.h"
#include "core/test_clock.h"

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ClockStepWatchTest, ReportsWallStepsNotTimePassing) {
  TestClock clock;
  ClockStepWatch watch(clock, seconds(5));
  struct Case {
    const char* what;
    seconds advance;
    seconds step;
    std::optional<std::int64_t> seen;
  };
  const Case cases[] = {
      {"time passing", hours(30), seconds(0), std::nullopt},
      {"a small correction", seconds(1), seconds(4), std::nullopt},
      // The small correction before counts in.
      {"forward a day", seconds(1), hours(25), 25 * 3600 + 4},
      {"nothing since", seconds(1), seconds(0), std::nullopt},
      {"back a year", seconds(0), -hours(24 * 365), -365 * 24 * 3600},
      {"back just enough", seconds(0), seconds(-5), -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.advance(c.advance);
    clock.stepWall(c.step);
    EXPECT_EQ(watch.check(), c.seen);
  }
}

TEST(ClockTest, SecondsAndMillisecondsComeFromOneReading) {
  // Just before a second turns, and before the epoch, where rounding down
  // differs from truncating.
  struct Case {
    std::int64_t millis;
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {1797920940999, 1797920940, "2026-12-22T06:29:00.999Z"},
      {1797920941000, 1797920941, "2026-12-22T06:29:01.000Z"},
      {-1, -1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TestClock clock(0);
    clock.advance(milliseconds(c.millis));
    EXPECT_EQ(clock.wallMillis(), c.millis);
    EXPECT_EQ(clock.wallSeconds(), c.seconds);
    EXPECT_EQ(utcTimestampWithMillis(clock.wallMillis()), c.text);
  }
}

}  // namespace

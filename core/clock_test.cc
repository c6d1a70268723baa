/*
 * Checks that ClockStepWatch reports jumps of the wall clock and keeps quiet while time merely
 * passes. One watch on one TestClock goes through the cases in turn, so each starts from the
 * offset the earlier ones left, and their order matters.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/test_clock.h"

namespace {

using std::chrono::hours;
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
  // The last case steps by exactly the threshold, which already counts.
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

}  // namespace

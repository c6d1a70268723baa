/*
 * Drives a machine through accepting, redeeming, releasing and expiring codes on a simulated
 * clock, and checks its held units, summary and code listing along the way. The clock moves in two
 * ways: advance() carries steady and wall time forward together, stepWall() shifts only the wall
 * time, and hold times have to follow the first alone. The last test runs the wall-step watch by
 * itself, without a machine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/dvm.h"
#include "core/test_clock.h"

namespace {

using std::chrono::hours;
using std::chrono::seconds;

const Item kCola("01", "콜라", 1500);
const Item kCider("02", "사이다", 1400);

// A machine with 10 units of each item on a test clock, in memory or on
// `store`.
struct ClockedMachine {
  // The clock and the store are passed on as plain pointers and stay the caller's, so both are
  // declared before the machine and outlive it.
  explicit ClockedMachine(TestClock* clock, StateStore* store = nullptr) {
    MachineLinks links;
    links.clock = clock;
    links.store = store;
    dvm = std::make_unique<DVM>(
        1, Location(1, 2), std::map<Item, int>{{kCola, 10}, {kCider, 10}},
        std::list<Item>{kCola, kCider}, std::list<Sale>{},
        std::list<OtherDVM>{}, links);
  }
  // The -1 for an item that is not listed keeps a mistyped code from passing as "nothing held".
  int heldOf(const std::string& code) const {
    for (const StockLine& line : dvm->stockLines()) {
      if (line.item.code == code) return line.held;
    }
    return -1;
  }
  std::unique_ptr<DVM> dvm;
};

// One line per code in the order listed, so a single string comparison checks the order, the codes
// and their ages together.
std::string codesText(const std::vector<HeldCode>& codes) {
  std::string text;
  for (const HeldCode& code : codes) {
    text += code.code + " " + std::to_string(code.ageSeconds) + "s\n";
  }
  return text;
}

TEST(HeldCodesTest, SummariesFollowEveryChange) {
  TestClock clock;
  ClockedMachine machine(&clock);
  DVM& dvm = *machine.dvm;
  EXPECT_EQ(dvm.heldSummary().codes, 0);
  EXPECT_EQ(dvm.heldSummary().oldestAgeSeconds, 0);

  ASSERT_TRUE(dvm.acceptFromOther("01", 3, "aaaaa", 2).ok());
  clock.advance(seconds(100));
  ASSERT_TRUE(dvm.acceptFromOther("01", 2, "bbbbb", 2).ok());
  clock.advance(seconds(20));
  ASSERT_TRUE(dvm.acceptFromOther("02", 4, "ccccc", 3).ok());
  // Refused: the code is already held; nothing is counted twice.
  EXPECT_FALSE(dvm.acceptFromOther("02", 1, "ccccc", 3).ok());
  // The ages are now 100 + 20 + 5 = 125 s for aaaaa, 20 + 5 = 25 s for bbbbb and 5 s for ccccc.
  clock.advance(seconds(5));

  EXPECT_EQ(machine.heldOf("01"), 5);
  EXPECT_EQ(machine.heldOf("02"), 4);
  EXPECT_EQ(dvm.heldSummary().codes, 3);
  EXPECT_EQ(dvm.heldSummary().oldestAgeSeconds, 125);
  EXPECT_EQ(codesText(dvm.heldCodes()), "aaaaa 125s\nbbbbb 25s\nccccc 5s\n");

  // With the oldest code gone, the summary has to fall back to the next oldest, 25 s, and item 01
  // keeps only the 2 units of bbbbb.
  ASSERT_TRUE(dvm.redeem("aaaaa").ok());
  EXPECT_EQ(machine.heldOf("01"), 2);
  EXPECT_EQ(dvm.heldSummary().codes, 2);
  EXPECT_EQ(dvm.heldSummary().oldestAgeSeconds, 25);

  ASSERT_TRUE(dvm.release("ccccc", ReleaseReason::kOperator).ok());
  EXPECT_EQ(machine.heldOf("02"), 0);
  // The 4 units set aside for ccccc are back on sale: 10 - 4 + 4 = 10. A redeemed code's units, by
  // contrast, leave the machine.
  EXPECT_EQ(dvm.unitsOf("02"), 10);
  ASSERT_TRUE(dvm.redeem("bbbbb").ok());
  EXPECT_EQ(machine.heldOf("01"), 0);
  EXPECT_EQ(dvm.heldSummary().codes, 0);
  EXPECT_EQ(dvm.heldSummary().oldestAgeSeconds, 0);
}

TEST(HeldCodesTest, HoldTimeFollowsTheMonotonicClockNotWallSteps) {
  TestClock clock;
  ClockedMachine machine(&clock);
  DVM& dvm = *machine.dvm;
  const std::int64_t day = 24 * 3600;
  ASSERT_TRUE(dvm.acceptFromOther("01", 1, "aaaaa", 2).ok());

  // 25 hours is more than the one-day hold, so an age taken from wall time would release the code
  // here.
  clock.stepWall(hours(25));
  EXPECT_EQ(dvm.releaseExpired(day), 0);
  EXPECT_EQ(dvm.heldSummary().oldestAgeSeconds, 0);

  // A step back must not yield a negative age either; the code still reads 0 s.
  clock.stepWall(-hours(24 * 365));
  EXPECT_EQ(dvm.releaseExpired(day), 0);
  EXPECT_EQ(codesText(dvm.heldCodes()), "aaaaa 0s\n");

  // A code exactly as old as the hold is kept; it takes one more second, 86401 s, to release it.
  clock.advance(seconds(day));
  EXPECT_EQ(dvm.releaseExpired(day), 0);
  clock.advance(seconds(1));
  EXPECT_EQ(dvm.releaseExpired(day), 1);
  EXPECT_EQ(dvm.unitsOf("01"), 10);
  EXPECT_EQ(dvm.heldSummary().codes, 0);
}

TEST(HeldCodesTest, RestoredCodesAgeFromTheirStoredTimeNeverFromTheFuture) {
  // Booked by an earlier run, one code while its clock was a year ahead.
  const std::unique_ptr<StateStore> store = StateStore::openInMemory();
  TestClock clock;
  std::vector<HeldCode> stored;
  {
    // The earlier run starts 7200 s behind the wall time of `clock`, which itself stands still
    // throughout this block. The block ends that machine before the next one opens on the same
    // store; only the listing in `stored` is carried over.
    TestClock before(clock.wallSeconds() - 7200);
    ClockedMachine earlier(&before, store.get());
    ASSERT_TRUE(earlier.dvm->acceptFromOther("01", 2, "old00", 2).ok());
    // Leaves new00 booked at 7200 - 7190 = 10 s before the present of `clock`.
    before.advance(seconds(7190));
    ASSERT_TRUE(earlier.dvm->acceptFromOther("02", 1, "new00", 3).ok());
    before.stepWall(hours(24 * 365));
    ASSERT_TRUE(earlier.dvm->acceptFromOther("01", 1, "later", 2).ok());
    stored = earlier.dvm->heldCodes();
  }
  ClockedMachine machine(&clock, store.get());
  DVM& dvm = *machine.dvm;
  // The new machine's steady clock knows nothing of the earlier run, so the ages must come from
  // stored wall times: 7200 s and 10 s, and 0 s for the code stamped a year ahead.
  dvm.restoreHeldCodes(stored);
  EXPECT_EQ(machine.heldOf("01"), 3);
  EXPECT_EQ(machine.heldOf("02"), 1);
  EXPECT_EQ(dvm.heldSummary().codes, 3);
  EXPECT_EQ(dvm.heldSummary().oldestAgeSeconds, 7200);
  EXPECT_EQ(codesText(dvm.heldCodes()), "old00 7200s\nnew00 10s\nlater 0s\n");

  // An hour's hold: the old code goes now, the one stored in the future
  // only once it has been held an hour here.
  EXPECT_EQ(dvm.releaseExpired(3600), 1);
  // new00 reaches 3610 s and goes, while later stands at exactly 3600 s and stays until the next
  // second.
  clock.advance(seconds(3600));
  EXPECT_EQ(dvm.releaseExpired(3600), 1);
  clock.advance(seconds(1));
  EXPECT_EQ(dvm.releaseExpired(3600), 1);
  EXPECT_EQ(dvm.heldSummary().codes, 0);
}

TEST(ClockStepWatchTest, ReportsWallStepsNotTimePassing) {
  TestClock clock;
  // Steps smaller than 5 s in either direction go unreported.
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
  // One watch serves the whole table, so the order of the cases matters: the unreported 4 s stay
  // pending and make the next result 90000 + 4 = 90004 s, and once reported a step is not reported
  // again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.advance(c.advance);
    clock.stepWall(c.step);
    EXPECT_EQ(watch.check(), c.seen);
  }
}

}  // namespace

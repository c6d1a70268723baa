#include "core/guess_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/test_clock.h"
#include "domain/mutex.h"
#include "tests/write_gate.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Keeps every event it receives. Thread-safe.
class EventKeeper : public EventListener {
 public:
  void onEvent(const Event& event) override {
    MutexLock lock(mutex_);
    events_.push_back(event);
  }
  std::vector<Event> ofKind(EventKind kind) const {
    MutexLock lock(mutex_);
    std::vector<Event> found;
    for (const Event& event : events_) {
      if (event.kind == kind) found.push_back(event);
    }
    return found;
  }

 private:
  mutable Mutex mutex_;
  std::vector<Event> events_ GUARDED_BY(mutex_);
};

// Machine 1 on `clock`, holding the code "aB3dE" for two units of 01.
class GuessLimitTest : public ::testing::Test {
 protected:
  GuessLimitTest() {
    const Item cola("01", "콜라", 1500);
    MachineLinks links;
    links.events = &events;
    links.clock = &clock;
    dvm = std::make_unique<DVM>(
        1, Location(1, 2), std::map<Item, int>{{cola, 10}},
        std::list<Item>{cola}, std::list<Sale>{}, std::list<OtherDVM>{}, links);
    dvm->saveSaleFromOther("01", 2, "aB3dE");
    limiter = std::make_unique<GuessLimiter>(
        EventSource::kKiosk, dvm.get(),
        [this](const std::string& frontEnd) { counted.push_back(frontEnd); });
  }

  // Judges a wrong code for `source` once its wait is over; the wait.
  milliseconds wrongAfterWait(const std::string& source) {
    const milliseconds wait = limiter->waitFor(source);
    clock.advance(wait);
    const std::optional<OrderResult> result = limiter->redeem(source, "zzzzz");
    EXPECT_EQ(result ? result->status : OrderStatus::kDone,
              OrderStatus::kNoSuchCode);
    return wait;
  }

  TestClock clock;
  EventKeeper events;
  std::unique_ptr<DVM> dvm;
  std::unique_ptr<GuessLimiter> limiter;
  std::vector<std::string> counted;
};

// Five wrong codes are judged at once; from then on each code waits 1 s,
// doubling to 60 s, and a code tried before its wait is over is not looked
// at, even when it is held.
TEST_F(GuessLimitTest, WaitsGrowAfterFiveWrongCodesInARow) {
  std::vector<milliseconds> waits;
  for (int i = 0; i < 13; ++i) waits.push_back(wrongAfterWait("10.0.0.1"));
  const std::vector<milliseconds> expected = {
      milliseconds(0), milliseconds(0), milliseconds(0), milliseconds(0),
      milliseconds(0), seconds(1),      seconds(2),      seconds(4),
      seconds(8),      seconds(16),     seconds(32),     seconds(60),
      seconds(60)};
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(counted.size(), 13u);
  EXPECT_EQ(counted.front(), "kiosk");

  clock.advance(seconds(59));
  EXPECT_EQ(limiter->waitFor("10.0.0.1"), seconds(1));
  EXPECT_FALSE(limiter->redeem("10.0.0.1", "aB3dE"));
  EXPECT_EQ(dvm->heldCodes().size(), 1u);
  // Another client is judged at once meanwhile.
  EXPECT_EQ(limiter->waitFor("10.0.0.2"), milliseconds(0));
}

// The run that reaches the limit is one event, with its source.
TEST_F(GuessLimitTest, EachRunReachingTheLimitIsOneEvent) {
  for (int i = 0; i < 8; ++i) wrongAfterWait("10.0.0.1");
  std::vector<Event> runs = events.ofKind(EventKind::kGuessing);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].value, GuessLimiter::kFreeWrongCodes);
  EXPECT_EQ(runs[0].detail, "kiosk 10.0.0.1");

  clock.advance(GuessLimiter::kQuietSpell);
  for (int i = 0; i < 5; ++i) wrongAfterWait("10.0.0.1");
  EXPECT_EQ(events.ofKind(EventKind::kGuessing).size(), 2u);
}

// A right code, or a quiet spell after the last wrong one, starts afresh:
// five codes are judged at once again.
TEST_F(GuessLimitTest, RightCodeOrQuietSpellResetsTheRun) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet spell" : "right code");
    const std::string source = quiet ? "quiet" : "right";
    for (int i = 0; i < 7; ++i) wrongAfterWait(source);
    ASSERT_GT(limiter->waitFor(source).count(), 0);
    if (quiet) {
      // Short of the quiet spell the run goes on: the eighth wrong code
      // asks for 8 s.
      clock.advance(GuessLimiter::kQuietSpell - seconds(1));
      wrongAfterWait(source);
      EXPECT_EQ(limiter->waitFor(source), seconds(8));
      clock.advance(GuessLimiter::kQuietSpell);
    } else {
      clock.advance(limiter->waitFor(source));
      const std::optional<OrderResult> handed =
          limiter->redeem(source, "aB3dE");
      ASSERT_TRUE(handed);
      EXPECT_TRUE(handed->ok());
    }
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(wrongAfterWait(source), milliseconds(0)) << i;
    }
    EXPECT_EQ(limiter->waitFor(source), seconds(1));
  }
}

// A code still being judged counts as a wrong one until it is known: past
// four wrong codes, a code tried while another of the same source waits
// for the state file must wait too; the first, right, then starts the
// source afresh.
TEST(GuessLimitJudgingTest, CodeBeingJudgedCountsUntilItIsKnown) {
  WriteGate gate;
  TestClock clock;
  const Item cola("01", "콜라", 1500);
  MachineLinks links;
  links.onStateWrite = [&gate](double) { gate.onWrite(); };
  links.clock = &clock;
  DVM dvm(1, Location(1, 2), std::map<Item, int>{{cola, 10}},
          std::list<Item>{cola}, std::list<Sale>{}, std::list<OtherDVM>{},
          links);
  dvm.saveSaleFromOther("01", 2, "aB3dE");
  GuessLimiter limiter(EventSource::kKiosk, &dvm);
  for (int i = 0; i < GuessLimiter::kFreeWrongCodes - 1; ++i) {
    ASSERT_TRUE(limiter.redeem("10.0.0.1", "zzzzz"));
  }
  gate.hold();
  std::optional<OrderResult> right;
  std::thread first([&] { right = limiter.redeem("10.0.0.1", "aB3dE"); });
  ASSERT_TRUE(gate.waitEntered());
  const milliseconds wait = limiter.waitFor("10.0.0.1");
  EXPECT_EQ(wait, GuessLimiter::kFirstWait);
  // Tried only while told to wait: a code judged now would wait at the gate.
  if (wait.count() > 0) {
    EXPECT_FALSE(limiter.redeem("10.0.0.1", "zzzzz"));
  }
  gate.release();
  first.join();
  ASSERT_TRUE(right);
  EXPECT_TRUE(right->ok());
  EXPECT_EQ(limiter.waitFor("10.0.0.1"), milliseconds(0));
}

}  // namespace

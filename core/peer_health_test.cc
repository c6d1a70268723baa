// What a machine knows of the others: a dead machine is held down for a
// back-off that doubles per failed probe; a flapping one resumes its
// back-off doubled; one that mostly answers is not marked down by a single
// failure; hedge delays follow the measured times within their bounds.

#include "core/peer_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr ExchangeStatus kAnswered = ExchangeStatus::kAnswered;
constexpr ExchangeStatus kSilent = ExchangeStatus::kSilent;

// One machine's exchanges on a clock of its own.
class Machine {
 public:
  Machine() { health_.setPolicy({milliseconds(1000), milliseconds(60000)}); }

  // An exchange with machine 2 ending now; the change it made, as "up",
  // "down after N ms" or "".
  std::string exchange(ExchangeStatus status) {
    const auto change = health_.record(2, status, now_);
    if (!change) return "";
    if (change->up) return "up";
    return "down after " + std::to_string(change->backOff.count()) + " ms";
  }
  // Waits for the probe to be due and probes it.
  std::string probe(ExchangeStatus status) {
    const std::optional<Clock::Steady> due = health_.nextDue();
    if (!due) return "not due";
    now_ = *due;
    if (health_.claimDue(now_) != std::vector<int>{2}) return "not claimed";
    return exchange(status);
  }
  milliseconds untilDue() const {
    return std::chrono::duration_cast<milliseconds>(*health_.nextDue() - now_);
  }
  bool up() const { return health_.states().at(2).up; }
  void pass(milliseconds by) { now_ += by; }

 private:
  PeerHealth health_;
  Clock::Steady now_{};
};

TEST(PeerHealth, DeadIsHeldDownLongerWithEveryFailedProbe) {
  Machine machine;
  EXPECT_EQ(machine.exchange(kSilent), "down after 1000 ms");
  for (const int backOff : {2000, 4000, 8000, 16000, 32000, 60000, 60000}) {
    EXPECT_EQ(machine.probe(kSilent), "");
    EXPECT_EQ(machine.untilDue(), milliseconds(backOff));
  }
}

TEST(PeerHealth, FlappingResumesItsBackOffDoubledUntilEstablished) {
  Machine machine;
  EXPECT_EQ(machine.exchange(kSilent), "down after 1000 ms");
  EXPECT_EQ(machine.probe(kSilent), "");  // 2 s
  EXPECT_EQ(machine.probe(kAnswered), "up");
  // Fails again soon after coming back: 2 s doubled, not 1 s from scratch.
  EXPECT_EQ(machine.exchange(kSilent), "down after 4000 ms");
  EXPECT_EQ(machine.probe(kAnswered), "up");
  EXPECT_EQ(machine.exchange(kAnswered), "");
  EXPECT_EQ(machine.exchange(kSilent), "down after 8000 ms");
  // Back, and then answering long enough to be established again: its old
  // back-off is forgotten.
  EXPECT_EQ(machine.probe(kAnswered), "up");
  for (int i = 0; i < PeerHealth::kHistory; ++i) machine.exchange(kAnswered);
  machine.pass(milliseconds(1));
  EXPECT_EQ(machine.exchange(kSilent), "");
  EXPECT_EQ(machine.exchange(kSilent), "down after 1000 ms");
}

TEST(PeerHealth, AMachineThatMostlyAnswersStaysUpThroughAStumble) {
  Machine machine;
  // Not established yet: its first failure marks it down.
  for (int i = 0; i < PeerHealth::kEstablished - 1; ++i) {
    machine.exchange(kAnswered);
  }
  EXPECT_EQ(machine.exchange(kSilent), "down after 1000 ms");
  EXPECT_EQ(machine.probe(kAnswered), "up");
  for (int i = 0; i < PeerHealth::kHistory; ++i) machine.exchange(kAnswered);
  // One failure in five, for a long while: never down.
  for (int round = 0; round < 50; ++round) {
    EXPECT_EQ(machine.exchange(kSilent), "") << "round " << round;
    for (int i = 0; i < 4; ++i) machine.exchange(kAnswered);
  }
  EXPECT_TRUE(machine.up());
  // Two in a row are not a stumble.
  EXPECT_EQ(machine.exchange(kSilent), "");
  EXPECT_EQ(machine.exchange(kSilent), "down after 1000 ms");
  EXPECT_EQ(machine.probe(kAnswered), "up");
  for (int i = 0; i < PeerHealth::kHistory; ++i) machine.exchange(kAnswered);
  // Nor is a refusal: nothing listens there.
  EXPECT_EQ(machine.exchange(ExchangeStatus::kRefused), "down after 1000 ms");
  // Back, with most of its recent exchanges answered: it is not flapping,
  // and failing again starts from the first back-off.
  EXPECT_EQ(machine.probe(kAnswered), "up");
  EXPECT_EQ(machine.exchange(kSilent), "");
  EXPECT_EQ(machine.exchange(kSilent), "down after 1000 ms");
}

TEST(PeerHealth, HedgeDelaysFollowTheMeasuredTimesWithinTheirBounds) {
  PeerHealth health;
  health.setPolicy({milliseconds(1000), milliseconds(60000), milliseconds(10)});
  const OtherDVM second(2, Location(1, 0), "127.0.0.1", 9000, 1000);
  const OtherDVM third(3, Location(2, 0), "127.0.0.1", 9000, 1000);
  const OtherDVM thirdLonger(3, Location(2, 0), "127.0.0.1", 9000, 3000);
  // Nothing measured: four times the floor.
  EXPECT_EQ(health.hedgeFor(second).connect, milliseconds(40));
  EXPECT_EQ(health.hedgeFor(second).answer, milliseconds(40));
  for (int i = 0; i < 20; ++i) {
    health.record(2, kAnswered, Clock::Steady{},
                  ExchangeTimes{microseconds(200), microseconds(2000)});
    health.record(3, kAnswered, Clock::Steady{},
                  ExchangeTimes{microseconds(30000), milliseconds(100)});
  }
  // Fast: the floor.
  EXPECT_EQ(health.hedgeFor(second).connect, milliseconds(10));
  EXPECT_EQ(health.hedgeFor(second).answer, milliseconds(10));
  // Slower: three times its smoothed time, at most a quarter of the limit.
  EXPECT_EQ(health.hedgeFor(third).connect, milliseconds(90));
  EXPECT_EQ(health.hedgeFor(third).answer, milliseconds(250));
  EXPECT_EQ(health.hedgeFor(thirdLonger).answer, milliseconds(300));
  // A machine down is skipped by a purchase as it failed, and not hedged.
  health.record(2, kSilent, Clock::Steady{});
  health.record(2, kSilent, Clock::Steady{});
  const std::vector<PeerHealth::Plan> plans =
      health.plan({second, third}, true);
  EXPECT_TRUE(plans[0].skip);
  EXPECT_EQ(plans[0].skippedAs, kSilent);
  EXPECT_FALSE(plans[1].skip);
  EXPECT_EQ(plans[1].hedge.connect, milliseconds(90));
  EXPECT_FALSE(health.plan({second}, false)[0].skip);
  // No floor: never hedged.
  health.setPolicy({milliseconds(1000), milliseconds(60000), milliseconds(0)});
  EXPECT_EQ(health.hedgeFor(third).connect, microseconds(0));
  EXPECT_EQ(health.hedgeFor(third).answer, microseconds(0));
}

}  // namespace

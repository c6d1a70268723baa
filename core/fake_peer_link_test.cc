// The in-memory link loses connections and segments as TCP does (sent
// again after a second, and after 200 ms), and hedges as the TCP link does:
// when each exchange ends, how, on which connection, and how many requests
// went out.

#include "core/fake_peer_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// One exchange and how it must go: `limitMs` is the peer's time limit, `endsMs` the simulated time
// from asking to the answer. `sent` falls below `connections` when a handshake was not made in
// time to carry the question.
struct Case {
  const char* name;
  bool prepayment;
  int limitMs;
  HedgeDelays hedge;
  FakePeerLink::Script script;
  ExchangeStatus status;
  std::int64_t endsMs;
  HedgeResult hedged;
  int connections;
  int sent;
};

// The loss percentages stay 0, so nothing more is lost once the two lists run out. The handshake
// takes 1 ms, which is the odd millisecond in the answered times.
FakePeerLink::Script scripted(ExchangeStatus status, int delayMs,
                              std::deque<bool> loseConnects,
                              std::deque<bool> loseSegments = {}) {
  FakePeerLink::Script script;
  script.stockStatus = status;
  script.offered = 3;
  script.delayMs = delayMs;
  script.connectMs = 1;
  script.loseConnects = std::move(loseConnects);
  script.loseSegments = std::move(loseSegments);
  return script;
}

// The expected times add up by hand. With nothing lost, 1 ms of handshake and 10 ms of delay end
// at 11; a handshake lost without hedging is sent again at 1000 and ends at 1011. With hedging,
// the second connection opens at 50, the third 100 later at 150 and the fourth 200 later at 350,
// so they answer at 61, 161 and 361.
TEST(FakePeerLink, LosesPacketsAndHedgesAsTcpWould) {
  const HedgeDelays none;
  const HedgeDelays hedge{milliseconds(50), milliseconds(50)};
  const auto answered = ExchangeStatus::kAnswered;
  // A lost question is hedged 50 ms after it was sent at 1: the second connection opens at 51 and
  // answers at 62. A prepayment's request, sent again after 50, 100, 200 and 400 ms, survives four
  // losses at 1 + 750 = 751. Where `loseConnects` alternates true and false, each connection takes
  // two values, one for its first packet and one for the packet sent again.
  const std::vector<Case> cases = {
      {"nothing lost", false, 3000, hedge, scripted(answered, 10, {}), answered,
       11, HedgeResult::kNone, 1, 1},
      {"a lost handshake without hedging costs a second", false, 3000, none,
       scripted(answered, 10, {true}), answered, 1011, HedgeResult::kNone, 1,
       1},
      {"... and at a limit of a second, the exchange", false, 1000, none,
       scripted(answered, 10, {true}), ExchangeStatus::kUnreachable, 1000,
       HedgeResult::kNone, 1, 0},
      {"a lost handshake costs one hedge delay", false, 1000, hedge,
       scripted(answered, 10, {true}), answered, 61, HedgeResult::kWon, 2, 1},
      {"two lost: the third connection, twice the delay later, answers", false,
       1000, hedge, scripted(answered, 10, {true, true}), answered, 161,
       HedgeResult::kWon, 3, 1},
      {"three lost: the fourth connection answers", false, 3000, hedge,
       scripted(answered, 10, {true, false, true, false, true, false}),
       answered, 361, HedgeResult::kWon, 4, 1},
      {"four lost: no more connections, the first sent again answers", false,
       3000, hedge,
       scripted(answered, 10,
                {true, false, true, false, true, false, true, false}),
       answered, 1011, HedgeResult::kLost, 4, 1},
      {"a lost question costs one hedge delay", false, 1000, hedge,
       scripted(answered, 10, {}, {true}), answered, 62, HedgeResult::kWon, 2,
       2},
      {"a slow answer hedges, and the first connection still wins", false, 1000,
       hedge, scripted(answered, 80, {}), answered, 81, HedgeResult::kLost, 2,
       2},
      {"a silent machine: every connection, then the limit", false, 1000, hedge,
       scripted(ExchangeStatus::kSilent, 0, {}), ExchangeStatus::kSilent, 1000,
       HedgeResult::kFailed, 4, 4},
      {"a refusal ends at once", false, 1000, hedge,
       scripted(ExchangeStatus::kRefused, 0, {}), ExchangeStatus::kRefused, 0,
       HedgeResult::kNone, 1, 0},
      {"a prepayment's lost handshake: sent once, on the hedge", true, 1000,
       hedge, scripted(answered, 0, {true}), answered, 51, HedgeResult::kWon, 2,
       1},
      {"a prepayment's lost request: sent again by TCP on its one "
       "connection, a connect hedge delay later",
       true, 1000, hedge, scripted(answered, 0, {}, {true}), answered, 51,
       HedgeResult::kNone, 1, 1},
      {"... 200 ms later without hedging", true, 1000, none,
       scripted(answered, 0, {}, {true}), answered, 201, HedgeResult::kNone, 1,
       1},
      {"... lost four times over, still within the limit", true, 1000, hedge,
       scripted(answered, 0, {}, {true, true, true, true}), answered, 751,
       HedgeResult::kNone, 1, 1},
      {"... not so without hedging", true, 1000, none,
       scripted(answered, 0, {}, {true, true, true, true}),
       ExchangeStatus::kSilent, 1000, HedgeResult::kNone, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new link for each case has the same seed, an unmoved clock and no recorded questions, so
    // no case depends on the one before.
    FakePeerLink link;
    FakePeerLink::Script script = c.script;
    // scripted() sets only the stock status; copied here, one status serves both kinds of
    // exchange.
    script.prepayStatus = c.script.stockStatus;
    link.script(2, script);
    const OtherDVM peer(2, Location(1, 0), "127.0.0.1", 9000, c.limitMs);
    const auto start = link.clock().steady();
    ExchangeStatus status;
    HedgeResult hedged;
    if (c.prepayment) {
      const PrepaymentAnswer answer =
          link.askPrepayment(peer, {"01", 1, "aB3dE"}, 1, c.hedge);
      status = answer.status;
      hedged = answer.hedge;
      if (status == answered) {
        EXPECT_TRUE(answer.response.availability);
      }
    } else {
      const std::unique_ptr<StockRound> round =
          link.startStockRound({"01", 1}, 1);
      round->ask(peer, 0, c.hedge);
      // With the latest possible time passed in, it is the peer's `limitMs` that ends a silent
      // exchange.
      const auto answer = round->next(Clock::Steady::max());
      ASSERT_TRUE(answer.has_value());
      status = answer->second.status;
      hedged = answer->second.hedge;
      if (status == answered) {
        EXPECT_EQ(answer->second.response.itemNum, 3);
      }
    }
    EXPECT_STREQ(exchangeStatusName(status), exchangeStatusName(c.status));
    EXPECT_EQ(
        std::chrono::duration_cast<milliseconds>(link.clock().steady() - start)
            .count(),
        c.endsMs);
    EXPECT_STREQ(hedgeResultName(hedged), hedgeResultName(c.hedged));
    const std::vector<FakePeerLink::Asked> asked = link.asked();
    // One exchange is one record however many connections it opened; its hedges are counted inside
    // it.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].connections, c.connections);
    EXPECT_EQ(asked[0].sent, c.sent);
  }
}

}  // namespace

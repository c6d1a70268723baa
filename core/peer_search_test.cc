// The supplier search: nearest first chooses what asking every machine
// chooses, over random fleets on the in-memory link's simulated clock; the
// rings, the stagger and the early end on hand-made fleets; machines that
// are down skipped and probed again.

#include "core/peer_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/dvm.h"
#include "core/events.h"
#include "core/fake_peer_link.h"
#include "core/offer.h"
#include "domain/mutex.h"

namespace {

using std::chrono::milliseconds;

constexpr int kLimitMs = 3000;
// Every search hedges after this (connection and answer alike).
constexpr int kHedgeMs = 50;

// One other machine of a hand-made or random fleet.
struct Machine {
  int dvmId;
  Location location;
  FakePeerLink::Script script;
  int expectedMs = 0;  // its usual answer time as the asker knows it
};

FakePeerLink::Script answers(int offered, int delayMs = 0) {
  FakePeerLink::Script script;
  script.offered = offered;
  script.delayMs = delayMs;
  return script;
}

// Offers 5 units beside the failing status, so a check of the units alone would take this machine
// for a supplier.
FakePeerLink::Script failing(ExchangeStatus status, int delayMs = 0) {
  FakePeerLink::Script script;
  script.stockStatus = status;
  script.offered = 5;
  script.delayMs = delayMs;
  return script;
}

struct Searched {
  std::optional<int> chosen;  // machine number
  std::vector<FakePeerLink::Asked> asked;
  std::int64_t tookMs;
};

Searched search(const std::vector<Machine>& machines, Location here,
                SearchMode mode) {
  FakePeerLink link;
  std::vector<SearchEntry> entries;
  for (const Machine& machine : machines) {
    link.script(machine.dvmId, machine.script);
    entries.push_back(
        {OtherDVM(machine.dvmId, machine.location, "127.0.0.1", 9000, kLimitMs),
         exactDistance(here, machine.location)});
    entries.back().hedge = {milliseconds(kHedgeMs), milliseconds(kHedgeMs),
                            true};
    entries.back().expected = milliseconds(machine.expectedMs);
  }
  SearchSettings settings;
  settings.mode = mode;
  const auto start = link.clock().steady();
  SearchResult result;
  {
    const std::unique_ptr<StockRound> round =
        link.startStockRound({"01", 3}, 1);
    result = searchSuppliers(*round, link.clock(), entries, settings);
  }
  Searched searched;
  if (result.chosen) searched.chosen = machines[*result.chosen].dvmId;
  searched.asked = link.asked();
  searched.tookMs =
      std::chrono::duration_cast<milliseconds>(link.clock().steady() - start)
          .count();
  return searched;
}

// The rule itself: the nearest machine whose answer offers, at equal
// distance the earlier in the list. A first packet lost, of the handshake
// or of the question, costs one hedge delay.
std::optional<int> nearestOffering(const std::vector<Machine>& machines,
                                   Location here) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < machines.size(); ++i) {
    const FakePeerLink::Script& script = machines[i].script;
    const bool lossy =
        !script.loseConnects.empty() || !script.loseSegments.empty();
    const bool offers = script.stockStatus == ExchangeStatus::kAnswered &&
                        script.delayMs + (lossy ? kHedgeMs : 0) < kLimitMs &&
                        script.offered > 0;
    if (!offers) continue;
    if (!best || exactDistance(here, machines[i].location) <
                     exactDistance(here, machines[*best].location)) {
      best = i;
    }
  }
  if (!best) return std::nullopt;
  return machines[*best].dvmId;
}

// Draws one coordinate of the kind the fleet number picks. Kind 0 has 7 values, giving 49 places
// and so many ties. Kind 1 stays within 2 of INT_MIN or INT_MAX, so distances can pass the int
// range.
int coordinate(std::mt19937& random, int kind) {
  switch (kind) {
    case 0:  // a small grid: many equal distances
      return std::uniform_int_distribution<int>(-3, 3)(random);
    case 1:  // the edges of the int range
      return std::uniform_int_distribution<int>(0, 1)(random) == 0
                 ? INT_MIN + std::uniform_int_distribution<int>(0, 2)(random)
                 : INT_MAX - std::uniform_int_distribution<int>(0, 2)(random);
    default:
      return std::uniform_int_distribution<int>(INT_MIN, INT_MAX)(random);
  }
}

// A machine that loses the first packet of its handshake or of the
// question, one time in three each.
FakePeerLink::Script lossy(FakePeerLink::Script script, std::mt19937& random) {
  switch (std::uniform_int_distribution<int>(0, 2)(random)) {
    case 0:
      script.loseConnects = {true};
      break;
    case 1:
      script.loseSegments = {true};
      break;
    default:
      break;
  }
  return script;
}

FakePeerLink::Script randomScript(std::mt19937& random) {
  const int offered =
      std::uniform_int_distribution<int>(0, 2)(random) == 0 ? 0 : 4;
  switch (std::uniform_int_distribution<int>(0, 7)(random)) {
    case 0:
    case 1:
    case 2:  // fast
      return lossy(
          answers(offered, std::uniform_int_distribution<int>(0, 5)(random)),
          random);
    case 3:  // slow, within the limit, at times past the stagger
      return lossy(answers(offered, std::uniform_int_distribution<int>(
                                        50, 2900)(random)),
                   random);
    case 4:  // slower than the limit
      return answers(offered, kLimitMs + 100);
    case 5:  // connected and silent, or no handshake answered
      return failing(std::uniform_int_distribution<int>(0, 1)(random) == 0
                         ? ExchangeStatus::kSilent
                         : ExchangeStatus::kUnreachable);
    case 6:
      return failing(ExchangeStatus::kRefused,
                     std::uniform_int_distribution<int>(0, 3)(random));
    default:
      return failing(ExchangeStatus::kUnreadable,
                     std::uniform_int_distribution<int>(0, 300)(random));
  }
}

TEST(SupplierSearch, NearestFirstChoosesAsAskingEveryMachine) {
  std::mt19937 random(20261224);
  int nowhere = 0;
  int fewerQuestions = 0;
  for (int fleet = 0; fleet < 3000; ++fleet) {
    const int kind = fleet % 3;
    const Location here(coordinate(random, kind), coordinate(random, kind));
    std::vector<Machine> machines;
    const int count = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < count; ++i) {
      machines.push_back(
          {i + 2, Location(coordinate(random, kind), coordinate(random, kind)),
           randomScript(random)});
      // Known as fast or slow, rightly or not.
      const int known = std::uniform_int_distribution<int>(0, 2)(random);
      machines.back().expectedMs =
          known == 0 ? 0
          : known == 1
              ? machines.back().script.delayMs
              : std::uniform_int_distribution<int>(1, kLimitMs)(random);
    }
    for (int order = 0; order < 2; ++order) {
      std::shuffle(machines.begin(), machines.end(), random);
      const std::optional<int> expected = nearestOffering(machines, here);
      const Searched all = search(machines, here, SearchMode::kAll);
      const Searched nearest = search(machines, here, SearchMode::kNearest);
      ASSERT_EQ(all.chosen, expected) << "fleet " << fleet;
      ASSERT_EQ(nearest.chosen, expected) << "fleet " << fleet;
      ASSERT_EQ(all.asked.size(), machines.size());
      ASSERT_LE(nearest.asked.size(), machines.size());
      // Past half the time limit every machine has been asked.
      ASSERT_LE(nearest.tookMs, kLimitMs / 2 + kLimitMs) << "fleet " << fleet;
      nowhere += !expected;
      fewerQuestions += nearest.asked.size() < machines.size();
    }
  }
  // The fleets cover both outcomes and searches that end early.
  EXPECT_GT(nowhere, 300);
  EXPECT_GT(fewerQuestions, 1000);
}

// Machines 2 to 5 around machine 1 at (0, 0): a ring at distance 1, one at
// 2, one at 3.
std::vector<Machine> rings(FakePeerLink::Script a, FakePeerLink::Script b,
                           FakePeerLink::Script c, FakePeerLink::Script d) {
  // The list runs 2, 3, 4, 5 with distances 3, 1, 1, 2, so asking in list order instead of by
  // distance would show. Scripts a and b go to the near ring, machines 3 and 4, d to machine 5,
  // and c to the farthest, machine 2, which stands first in the list.
  return {{2, Location(3, 0), std::move(c)},
          {3, Location(0, 1), std::move(a)},
          {4, Location(-1, 0), std::move(b)},
          {5, Location(0, -2), std::move(d)}};
}

// The fleet with machine 3, of the nearest ring, known to answer in
// `expectedMs`.
std::vector<Machine> slowKnown(std::vector<Machine> fleet, int expectedMs) {
  for (Machine& machine : fleet) {
    if (machine.dvmId == 3) machine.expectedMs = expectedMs;
  }
  return fleet;
}

struct AskedAt {
  int dvmId;
  std::int64_t atMs;
};

std::vector<AskedAt> whenAsked(const Searched& searched) {
  std::vector<AskedAt> times;
  for (const FakePeerLink::Asked& asked : searched.asked) {
    times.push_back({asked.dvmId, asked.atMs});
  }
  return times;
}

// Compares machine and simulated time pair by pair, as AskedAt has no operator==. The lengths are
// compared first, which keeps expected[i] in range.
MATCHER_P(AskedAs, expected, "") {
  if (arg.size() != expected.size()) return false;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (arg[i].dvmId != expected[i].dvmId || arg[i].atMs != expected[i].atMs) {
      return false;
    }
  }
  return true;
}

TEST(SupplierSearch, RingsWidenOnlyWhileNothingOffersAndEndEarly) {
  struct Case {
    const char* name;
    std::vector<Machine> fleet;
    std::optional<int> chosen;
    std::vector<AskedAt> asked;  // the machines asked, at simulated ms
    std::int64_t tookMs;
  };
  const std::vector<Case> cases = {
      {"the nearest ring offers: nobody farther is asked",
       rings(answers(4, 2), answers(0, 1), answers(4), answers(4)),
       3,
       {{3, 0}, {4, 0}},
       2},
      {"an earlier machine of the ring is waited for, a later one is not",
       rings(answers(0, 900), answers(4, 5), answers(4), answers(4)),
       4,
       {{3, 0}, {4, 0}},
       900},
      {"the earlier machine of the ring offers: the later one is given up "
       "on",
       rings(answers(4, 5), answers(4, 900), answers(4), answers(4)),
       3,
       {{3, 0}, {4, 0}},
       5},
      {"a ring that all fail widens at once",
       rings(failing(ExchangeStatus::kRefused),
             failing(ExchangeStatus::kUnreadable, 1), answers(0, 1),
             answers(4, 1)),
       5,
       {{3, 0}, {4, 0}, {5, 1}},
       2},
      {"a slow ring holds the next back only for the stagger, and its "
       "offer still wins",
       rings(answers(4, 700), answers(0, 1), answers(4, 1), answers(4, 1)),
       3,
       {{3, 0}, {4, 0}, {5, 100}},
       700},
      {"an offer from the next ring waits for the slow nearer machine",
       rings(answers(0, 700), answers(0, 1), answers(4, 1), answers(4, 1)),
       5,
       {{3, 0}, {4, 0}, {5, 100}},
       700},
      {"a ring still pending holds back only the next ring: the rings "
       "after it widen as they answer",
       rings(answers(0, 700), answers(0, 1), answers(4, 1), answers(0, 1)),
       2,
       {{3, 0}, {4, 0}, {5, 100}, {2, 101}},
       700},
      {"a nearer machine known to answer slower than the stagger holds "
       "nobody back: a slow supplier beyond it is asked as its ring answers",
       slowKnown(rings(answers(0, 700), answers(0, 1), answers(4, 1),
                       answers(4, 650)),
                 700),
       5,
       {{3, 0}, {4, 0}, {5, 1}, {2, 101}},
       700},
      {"one known to answer within the stagger holds the next ring back",
       slowKnown(rings(answers(0, 700), answers(0, 1), answers(4, 1),
                       answers(4, 650)),
                 100),
       5,
       {{3, 0}, {4, 0}, {5, 100}, {2, 200}},
       750},
      {"a machine that answers none of its handshakes is given up on when "
       "a fifth connection would be due, not at the limit",
       rings(failing(ExchangeStatus::kUnreachable), answers(0, 1),
             answers(4, 1), answers(4, 1)),
       5,
       {{3, 0}, {4, 0}, {5, 100}},
       15 * kHedgeMs},
      {"two slow rings: one stagger each",
       rings(failing(ExchangeStatus::kSilent), answers(0, 1), answers(4, 10),
             answers(0, 2900)),
       2,
       {{3, 0}, {4, 0}, {5, 100}, {2, 200}},
       kLimitMs},
      {"nowhere: every machine asked, each once",
       rings(answers(0), answers(0), answers(0), answers(0)),
       std::nullopt,
       {{3, 0}, {4, 0}, {5, 0}, {2, 0}},
       0},
  };
  for (const Case& c : cases) {
    const Searched searched =
        search(c.fleet, Location(0, 0), SearchMode::kNearest);
    EXPECT_EQ(searched.chosen, c.chosen) << c.name;
    EXPECT_THAT(whenAsked(searched), AskedAs(c.asked)) << c.name;
    EXPECT_EQ(searched.tookMs, c.tookMs) << c.name;
    EXPECT_EQ(search(c.fleet, Location(0, 0), SearchMode::kAll).chosen,
              c.chosen)
        << c.name;
  }
}

// A far ring still silent when half the time limit has passed: the rest of
// the fleet is asked at once, and the search ends within one and a half
// limits.
TEST(SupplierSearch, EveryRingIsAskedByHalfTheLimit) {
  // Machines 2 to 41 stand at distances 1 to 40, one to a ring, and the only one that offers is
  // the farthest.
  std::vector<Machine> fleet;
  for (int i = 0; i < 40; ++i) {
    fleet.push_back(
        {i + 2, Location(i + 1, 0),
         i == 39 ? answers(4, 5) : failing(ExchangeStatus::kSilent)});
  }
  const Searched searched = search(fleet, Location(0, 0), SearchMode::kNearest);
  EXPECT_EQ(searched.chosen, 41);
  ASSERT_EQ(searched.asked.size(), 40u);
  // One ring goes out each 100 ms, so position 14 is asked at 1400. At 1500 the half limit is
  // tested before the stagger, and the remaining 25 machines go out together.
  EXPECT_EQ(searched.asked[14].atMs, 1400);
  EXPECT_EQ(searched.asked[15].atMs, kLimitMs / 2);
  EXPECT_EQ(searched.asked.back().atMs, kLimitMs / 2);
  // Machine 41 offers at 1505, but the silent ones asked at 1500 are nearer and hold the search
  // until their limits end at 4500.
  EXPECT_EQ(searched.tookMs, kLimitMs / 2 + kLimitMs);
}

// Collects the events a machine tells. Thread-safe.
class Recorded : public EventListener {
 public:
  void onEvent(const Event& event) override {
    MutexLock lock(mutex_);
    // The tests count these entries, so events of other kinds must stay out.
    if (event.kind == EventKind::kPeerState) states_.push_back(event);
  }
  std::vector<Event> states() const {
    MutexLock lock(mutex_);
    return states_;
  }

 private:
  mutable Mutex mutex_;
  std::vector<Event> states_;
};

// Machine 1 at (0, 0) short of 01, knowing 2 at (1, 0) and 3 at (5, 0).
std::unique_ptr<DVM> machineWith(FakePeerLink* link, EventListener* events,
                                 SearchSettings settings) {
  const Item cola("01", "콜라", 1500);
  std::list<OtherDVM> others;
  others.emplace_back(2, Location(1, 0), "127.0.0.1", 9000, kLimitMs);
  others.emplace_back(3, Location(5, 0), "127.0.0.1", 9000, kLimitMs);
  // With 0 units of 01 here, each query has to turn to the other machines. The DVM shares the
  // link's simulated clock, so advance() also moves its back-offs. It gets raw pointers; the tests
  // declare the link and the listener first, so both outlive it.
  auto dvm = std::make_unique<DVM>(
      1, Location(0, 0), std::map<Item, int>{{cola, 0}}, std::list<Item>{cola},
      std::list<Sale>{}, std::move(others),
      MachineLinks{nullptr, link, events, nullptr, &link->clock()});
  dvm->setSearch(settings);
  return dvm;
}

// Lists the machines asked from position `from` on. Callers take asked().size() before a step, so
// they see the questions of that step alone; an empty list means nobody was asked.
std::vector<int> askedIds(const FakePeerLink& link, std::size_t from) {
  std::vector<int> ids;
  const std::vector<FakePeerLink::Asked> asked = link.asked();
  for (std::size_t i = from; i < asked.size(); ++i) {
    ids.push_back(asked[i].dvmId);
  }
  return ids;
}

// Follows machine 2 through one failure, five failed probes and its return, in both modes. The
// scripts have no delay, so simulated time moves by the advance() calls and each due time can be
// checked to the millisecond.
TEST(PeerBackOff, DownMachinesAreSkippedUntilTheirProbe) {
  for (const SearchMode mode : {SearchMode::kNearest, SearchMode::kAll}) {
    SCOPED_TRACE(searchModeName(mode));
    FakePeerLink link;
    Recorded events;
    SearchSettings settings;
    settings.mode = mode;
    // Needed for kAll; kNearest marks down without it, by marksDown().
    settings.markDown = true;
    settings.firstBackOff = milliseconds(1000);
    settings.backOffCap = milliseconds(4000);
    auto dvm = machineWith(&link, &events, settings);
    link.script(2, failing(ExchangeStatus::kRefused));
    link.script(3, answers(5));

    const auto query = [&](std::vector<PeerReport>* reports) {
      const std::size_t seen = link.asked().size();
      const Offer offer = dvm->queryStock("01", 1, reports);
      EXPECT_EQ(offer.dvmId, 3);
      return askedIds(link, seen);
    };
    const auto probeDue = [&] {
      const std::size_t seen = link.asked().size();
      dvm->probeDuePeers();
      return askedIds(link, seen);
    };
    const std::vector<int> none;
    const milliseconds most(60000);
    // With nobody down, the bound passed in comes back.
    EXPECT_EQ(dvm->untilProbeDue(most), most);
    std::vector<PeerReport> reports;
    EXPECT_EQ(query(&reports), (std::vector<int>{2, 3}));
    EXPECT_EQ(dvm->untilProbeDue(most), milliseconds(1000));
    // Down now: failed at once with the same standard-error line.
    reports.clear();
    EXPECT_EQ(query(&reports), (std::vector<int>{3}));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].dvmId, 2);
    EXPECT_EQ(reports[0].status, ExchangeStatus::kRefused);
    EXPECT_EQ(reports[1].dvmId, 3);
    // Its back-off over, purchases still skip it: only the background
    // probe asks it. Failing again doubles the back-off (2 s), and then it
    // stays at the cap (4 s).
    link.clock().advance(milliseconds(400));
    // 1000 ms from the failure, less the 400 passed.
    EXPECT_EQ(dvm->untilProbeDue(most), milliseconds(600));
    EXPECT_EQ(probeDue(), none);
    link.clock().advance(milliseconds(600));
    EXPECT_EQ(dvm->untilProbeDue(most), milliseconds(0));
    EXPECT_EQ(query(nullptr), (std::vector<int>{3}));
    EXPECT_EQ(probeDue(), (std::vector<int>{2}));
    EXPECT_EQ(dvm->untilProbeDue(most), milliseconds(2000));
    link.clock().advance(milliseconds(1999));
    EXPECT_EQ(probeDue(), none);
    link.clock().advance(milliseconds(1));
    EXPECT_EQ(query(nullptr), (std::vector<int>{3}));
    EXPECT_EQ(probeDue(), (std::vector<int>{2}));
    // Doubling 2000 gives 4000, and the next doubling would give 8000 but for the cap. So each of
    // the three rounds finds the probe due at 4000 ms and not yet at 3999.
    for (int probe = 0; probe < 3; ++probe) {
      link.clock().advance(milliseconds(3999));
      EXPECT_EQ(probeDue(), none);
      link.clock().advance(milliseconds(1));
      EXPECT_EQ(query(nullptr), (std::vector<int>{3}));
      EXPECT_EQ(probeDue(), (std::vector<int>{2}));
    }
    EXPECT_FALSE(dvm->peerHealth().at(2).up);
    // A background probe finds it back; the next purchase asks it.
    link.script(2, answers(0));
    link.clock().advance(milliseconds(4000));
    EXPECT_EQ(query(nullptr), (std::vector<int>{3}));
    EXPECT_EQ(probeDue(), (std::vector<int>{2}));
    // Machine 2 answered with 0 units. An answer is enough to bring it up; it need not offer.
    EXPECT_TRUE(dvm->peerHealth().at(2).up);
    EXPECT_EQ(dvm->untilProbeDue(most), most);
    EXPECT_EQ(query(nullptr), (std::vector<int>{2, 3}));

    // The failed probes in between add nothing: an event is told when the state changes, not for
    // each failure.
    const std::vector<Event> states = events.states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].peer, 2);
    EXPECT_EQ(states[0].result, EventResult::kDown);
    EXPECT_EQ(states[0].detail, "refused; probed again after 1000 ms");
    EXPECT_EQ(states[1].result, EventResult::kUp);
  }
}

// Without marking down (the default of asking every machine), a failing
// machine is asked by every purchase; its state is still shown.
TEST(PeerBackOff, AllModeAsksEveryMachineUnlessMarkingDown) {
  FakePeerLink link;
  Recorded events;
  auto dvm = machineWith(&link, &events, SearchSettings());
  link.script(2, failing(ExchangeStatus::kSilent));
  link.script(3, answers(5));
  for (int purchase = 0; purchase < 3; ++purchase) {
    const std::size_t seen = link.asked().size();
    EXPECT_EQ(dvm->queryStock("01", 1).dvmId, 3);
    EXPECT_EQ(askedIds(link, seen), (std::vector<int>{2, 3}));
    link.clock().advance(milliseconds(10));
  }
  const auto health = dvm->peerHealth();
  EXPECT_FALSE(health.at(2).up);
  EXPECT_TRUE(health.at(3).up);
  // Three failures, one event: machine 2 was already down for the second and third.
  EXPECT_EQ(events.states().size(), 1u);
}

// A machine down and due its probe is asked by no purchase, even one that
// reaches its ring, however many come; the next background probe asks it
// once.
TEST(PeerBackOff, PurchasesLeaveTheProbeToTheBackground) {
  FakePeerLink link;
  SearchSettings settings;
  // This mode marks machines down even though markDown stays false.
  settings.mode = SearchMode::kNearest;
  auto dvm = machineWith(&link, nullptr, settings);
  link.script(2, failing(ExchangeStatus::kSilent));
  link.script(3, answers(5));
  dvm->probePeers();
  EXPECT_FALSE(dvm->peerHealth().at(2).up);
  // Past the default first back-off of 1000 ms, so the probe of 2 is due during the purchases.
  link.clock().advance(milliseconds(5000));
  // Machine 2 is alone in the nearest ring. Being skipped, it leaves nothing pending, so the
  // search goes straight on to 3.
  for (int purchase = 0; purchase < 5; ++purchase) {
    const std::size_t seen = link.asked().size();
    EXPECT_EQ(dvm->queryStock("01", 1).dvmId, 3);
    EXPECT_EQ(askedIds(link, seen), (std::vector<int>{3}));
  }
  const std::size_t seen = link.asked().size();
  dvm->probeDuePeers();
  EXPECT_EQ(askedIds(link, seen), (std::vector<int>{2}));
  EXPECT_FALSE(dvm->peerHealth().at(2).up);
}

// A machine cut off after it had answered: no handshake of its is answered
// any more. A purchase gives it up when a fifth connection would be due
// (15 connect hedge delays, 150 ms at the floor of 10 ms), not at the time
// limit, and so does a prepayment's connection; the background probe waits
// the whole limit, so that a machine that became slow to connect is
// measured again.
TEST(PeerBackOff, AMachineThatAnswersNoHandshakeCostsHedgesNotTheLimit) {
  FakePeerLink link;
  SearchSettings settings;
  settings.mode = SearchMode::kNearest;
  auto dvm = machineWith(&link, nullptr, settings);
  FakePeerLink::Script near = answers(5);
  near.connectMs = 1;
  link.script(2, near);
  link.script(3, answers(5));
  EXPECT_EQ(dvm->queryStock("01", 1).dvmId, 2);

  const auto took = [&link](const auto& what) {
    const auto start = link.clock().steady();
    what();
    return std::chrono::duration_cast<milliseconds>(link.clock().steady() -
                                                    start);
  };
  FakePeerLink::Script cut = failing(ExchangeStatus::kUnreachable);
  cut.prepayStatus = ExchangeStatus::kUnreachable;
  link.script(2, cut);
  EXPECT_EQ(took([&] { EXPECT_EQ(dvm->queryStock("01", 1).dvmId, 3); }),
            milliseconds(150));
  EXPECT_FALSE(dvm->peerHealth().at(2).up);
  EXPECT_EQ(took([&] {
              const SaleRequest request{"01", 1, Item("", "", 0)};
              EXPECT_EQ(dvm->orderForOther(2, request).status,
                        OrderStatus::kPeerUnreachable);
            }),
            milliseconds(150));
  link.clock().advance(milliseconds(5000));
  EXPECT_EQ(took([&] { dvm->probeDuePeers(); }), milliseconds(kLimitMs));
  const std::vector<FakePeerLink::Asked> asked = link.asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().connections, kMaxExchangeConnections);
}

// A nearer machine that turns slow to answer (a delay that starts)
// and offers nothing: once this node has measured it, the farther ring is
// asked at once rather than after the stagger, and its slow offer comes
// while the nearer answer is still awaited.
TEST(PeerBackOff, AMachineMeasuredSlowHoldsNoRingBack) {
  FakePeerLink link;
  SearchSettings settings;
  settings.mode = SearchMode::kNearest;
  auto dvm = machineWith(&link, nullptr, settings);
  link.script(3, answers(5, 250));
  const auto took = [&] {
    const auto start = link.clock().steady();
    EXPECT_EQ(dvm->queryStock("01", 1).dvmId, 3);
    return std::chrono::duration_cast<milliseconds>(link.clock().steady() -
                                                    start)
        .count();
  };
  // Fast at first: it answers before the stagger, and the farther ring is
  // asked then.
  link.script(2, answers(0, 1));
  for (int purchase = 0; purchase < 10; ++purchase) {
    EXPECT_EQ(took(), 1 + 250);
  }
  // Then slow: the first slow answer is waited for by the stagger; after
  // it, not.
  link.script(2, answers(0, 300));
  EXPECT_EQ(took(), 100 + 250);
  EXPECT_EQ(took(), 300);
  EXPECT_EQ(took(), 300);
}

// The lossy case: the nearest machine's handshake packets are lost one
// time in five, at a time limit of a second, so each loss would cost the
// limit. Hedged, it stays the choice of nearly every purchase; without
// hedges, every lost handshake sends the customer farther.
TEST(PeerBackOff, ALossyNearestMachineIsStillChosen) {
  const auto chosenShare = [](std::chrono::milliseconds hedgeFloor) {
    FakePeerLink link(20270102);
    SearchSettings settings;
    settings.mode = SearchMode::kNearest;
    settings.hedgeFloor = hedgeFloor;
    const Item cola("01", "콜라", 1500);
    std::list<OtherDVM> others;
    others.emplace_back(2, Location(1, 0), "127.0.0.1", 9000, 1000);
    others.emplace_back(3, Location(5, 0), "127.0.0.1", 9000, 1000);
    DVM dvm(1, Location(0, 0), {{cola, 0}}, {cola}, {}, std::move(others),
            MachineLinks{nullptr, &link, nullptr, nullptr, &link.clock()});
    dvm.setSearch(settings);
    FakePeerLink::Script lossy = answers(5);
    lossy.connectMs = 1;
    lossy.connectLossPercent = 20;
    link.script(2, lossy);
    link.script(3, answers(5, 1));
    constexpr int kPurchases = 1000;
    int chosen = 0;
    for (int purchase = 0; purchase < kPurchases; ++purchase) {
      chosen += dvm.queryStock("01", 1).dvmId == 2;
      link.clock().advance(milliseconds(1000));
      dvm.probeDuePeers();
    }
    return static_cast<double>(chosen) / kPurchases;
  };
  EXPECT_GE(chosenShare(milliseconds(10)), 0.98);
  EXPECT_LT(chosenShare(milliseconds(0)), 0.9);
}

}  // namespace

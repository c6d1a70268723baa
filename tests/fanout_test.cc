// A machine asking the others over TCP at once: fake machines on loopback
// that answer fast or slowly, offer or not, stay silent, refuse the
// connection or answer unreadably. The choice is the one the rule gives
// when the machines are asked one after the other (the nearest that
// offers; at equal distance the earlier in the list), whatever order the
// answers arrive in; silent machines cost one time limit together.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/dvm.h"
#include "core/offer.h"
#include "core/peer_link.h"
#include "core/peer_search.h"
#include "domain/item.h"
#include "domain/sale.h"
#include "tests/fake_peer.h"
#include "tests/process.h"
#include "tests/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The time limit of every machine asked in the choice test.
constexpr int kLimitMs = 600;
// Answers arrive this far apart in the order a run sets.
constexpr int kStepMs = 40;

enum class Behaviour { kOffers, kHasNone, kSilent, kRefusing, kUnreadable };

struct Machine {
  Behaviour behaviour;
  Location location;
};

struct Scenario {
  const char* name;
  std::vector<Machine> machines;  // numbered 2, 3, ... in list order
  int chosen;                     // 0: nowhere
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

ExchangeStatus statusOf(Behaviour behaviour) {
  switch (behaviour) {
    case Behaviour::kOffers:
    case Behaviour::kHasNone:
      return ExchangeStatus::kAnswered;
    case Behaviour::kSilent:
      return ExchangeStatus::kSilent;
    case Behaviour::kRefusing:
      return ExchangeStatus::kRefused;
    case Behaviour::kUnreadable:
      return ExchangeStatus::kUnreadable;
  }
  return ExchangeStatus::kSilent;
}

std::string stockAnswer(int id, int units) {
  return "msg_type:resp_stock;src_id:" + std::to_string(id) +
         ";dst_id:M1;item_code:01;item_num:" + std::to_string(units) +
         ";coor_x:0;coor_y:0;";
}

// One fake machine on loopback whose answers wait `delayMs` (set between
// runs), or a port on which nothing listens.
class FakeMachine {
 public:
  FakeMachine(int id, Behaviour behaviour) {
    switch (behaviour) {
      case Behaviour::kRefusing:
        port_ = closedPort();
        return;
      case Behaviour::kSilent:
        peer_ = std::make_unique<FakePeer>(
            FakePeer::Mode::kSilent,
            [](const std::string&) { return std::string(); });
        break;
      case Behaviour::kOffers:
      case Behaviour::kHasNone:
      case Behaviour::kUnreadable: {
        const std::string text =
            behaviour == Behaviour::kUnreadable
                ? "msg_type:resp_stock;src_id:" + std::to_string(id) +
                      ";dst_id:M1;item_code:01;item_num:many;coor_x:0;"
                      "coor_y:0;"
                : stockAnswer(id, behaviour == Behaviour::kOffers ? 2 : 0);
        peer_ = std::make_unique<FakePeer>(
            FakePeer::Mode::kReply, [this, text](const std::string&) {
              std::this_thread::sleep_for(
                  std::chrono::milliseconds(delayMs_.load()));
              return text;
            });
        break;
      }
    }
    port_ = peer_->port();
  }
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  int port() const { return port_; }
  void setDelayMs(int delayMs) { delayMs_ = delayMs; }
  // Stock questions received so far; 0 for a refusing machine.
  std::size_t questions() const { return peer_ ? peer_->requests().size() : 0; }

 private:
  std::atomic<int> delayMs_{0};
  std::unique_ptr<FakePeer> peer_;
  int port_ = 0;
};

class FanoutChoiceTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(FanoutChoiceTest, ChoosesAsAskingOneAfterTheOtherWould) {
  const Scenario& scenario = GetParam();
  const std::size_t count = scenario.machines.size();
  std::vector<std::unique_ptr<FakeMachine>> fakes;
  std::list<OtherDVM> others;
  for (std::size_t i = 0; i < count; ++i) {
    const int id = static_cast<int>(i) + 2;
    fakes.push_back(
        std::make_unique<FakeMachine>(id, scenario.machines[i].behaviour));
    others.emplace_back(id, scenario.machines[i].location, "127.0.0.1",
                        fakes.back()->port(), kLimitMs);
  }
  const std::unique_ptr<DVM> dvm =
      makeMachine(1, Location(0, 0), 0, 0, std::move(others));

  // The answers arrive in list order, in reverse, and shuffled.
  std::vector<std::vector<int>> arrivals;
  std::vector<int> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<int>(i);
  arrivals.push_back(order);
  std::reverse(order.begin(), order.end());
  arrivals.push_back(order);
  std::mt19937 random(7);
  std::shuffle(order.begin(), order.end(), random);
  arrivals.push_back(order);

  std::size_t rounds = 0;
  for (const std::vector<int>& arrival : arrivals) {
    std::string described;
    for (std::size_t rank = 0; rank < count; ++rank) {
      fakes[arrival[rank]]->setDelayMs(static_cast<int>(rank) * kStepMs);
      described += std::to_string(arrival[rank] + 2) + " ";
    }
    SCOPED_TRACE("answers arrive from machines " + described);
    std::vector<PeerReport> asked;
    const Offer offer = dvm->queryStock("01", 2, &asked);
    ++rounds;
    if (scenario.chosen == 0) {
      EXPECT_EQ(offer.where, Offer::Where::kNowhere);
    } else {
      ASSERT_EQ(offer.where, Offer::Where::kOther);
      EXPECT_EQ(offer.dvmId, scenario.chosen);
      EXPECT_EQ(offer.location.getX(),
                scenario.machines[scenario.chosen - 2].location.getX());
      EXPECT_EQ(offer.location.getY(),
                scenario.machines[scenario.chosen - 2].location.getY());
    }
    ASSERT_EQ(asked.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(asked[i].dvmId, static_cast<int>(i) + 2);
      EXPECT_STREQ(exchangeStatusName(asked[i].status),
                   exchangeStatusName(statusOf(scenario.machines[i].behaviour)))
          << "machine " << i + 2;
    }
  }
  // Asked once a round, and again on a hedge when slow to answer.
  for (std::size_t i = 0; i < count; ++i) {
    if (scenario.machines[i].behaviour == Behaviour::kRefusing) continue;
    EXPECT_GE(fakes[i]->questions(), rounds) << "machine " << i + 2;
    EXPECT_LE(fakes[i]->questions(), rounds * kMaxExchangeConnections)
        << "machine " << i + 2;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fanout, FanoutChoiceTest,
    ::testing::Values(Scenario{"NearestThatOffers",
                               {{Behaviour::kOffers, Location(9, 0)},
                                {Behaviour::kOffers, Location(2, 1)},
                                {Behaviour::kHasNone, Location(1, 0)},
                                {Behaviour::kOffers, Location(0, 5)}},
                               3},
                      Scenario{"EqualDistanceGoesToTheEarlier",
                               {{Behaviour::kHasNone, Location(1, 1)},
                                {Behaviour::kOffers, Location(4, 0)},
                                {Behaviour::kOffers, Location(0, -4)},
                                {Behaviour::kOffers, Location(-2, 2)}},
                               3},
                      Scenario{"FailedExchangesAreSkipped",
                               {{Behaviour::kSilent, Location(1, 0)},
                                {Behaviour::kRefusing, Location(0, 1)},
                                {Behaviour::kUnreadable, Location(1, 1)},
                                {Behaviour::kOffers, Location(6, 6)},
                                {Behaviour::kOffers, Location(7, 7)}},
                               5},
                      Scenario{"NobodyOffers",
                               {{Behaviour::kHasNone, Location(1, 0)},
                                {Behaviour::kRefusing, Location(2, 0)},
                                {Behaviour::kUnreadable, Location(3, 0)}},
                               0}),
    [](const ::testing::TestParamInfo<Scenario>& info) {
      return std::string(info.param.name);
    });

// A purchase for another machine while five others stay silent: the stock
// round waits one time limit for all of them, then the prepayment goes to
// the one that offered.
TEST(Fanout, SilentMachinesCostOneTimeLimitTogether) {
  constexpr int kSilent = 5;
  constexpr int kPurchaseLimitMs = 400;
  std::vector<std::unique_ptr<FakePeer>> silent;
  std::list<OtherDVM> others;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<FakePeer>(
        FakePeer::Mode::kSilent,
        [](const std::string&) { return std::string(); }));
    others.emplace_back(i + 2, Location(i + 1, 0), "127.0.0.1",
                        silent.back()->port(), kPurchaseLimitMs);
  }
  const int offeringId = kSilent + 2;
  FakePeer offering(FakePeer::Mode::kReply, [](const std::string& request) {
    if (request.rfind("msg_type:req_stock;", 0) == 0) {
      return stockAnswer(7, 2);
    }
    return std::string(
        "msg_type:resp_prepay;src_id:M7;dst_id:M1;item_code:01;item_num:2;"
        "availability:T;");
  });
  others.emplace_back(offeringId, Location(20, 20), "127.0.0.1",
                      offering.port(), kPurchaseLimitMs);
  const std::unique_ptr<DVM> dvm =
      makeMachine(1, Location(0, 0), 0, 0, std::move(others));

  const auto start = Clock::now();
  std::vector<PeerReport> asked;
  const Offer offer = dvm->queryStock("01", 2, &asked);
  ASSERT_EQ(offer.where, Offer::Where::kOther);
  ASSERT_EQ(offer.dvmId, offeringId);
  const OrderResult ordered =
      dvm->orderForOther(offer.dvmId, SaleRequest{"01", 2, Item("01", "", 0)});
  const auto took = Clock::now() - start;

  EXPECT_TRUE(ordered.ok());
  EXPECT_LT(took, std::chrono::milliseconds(kPurchaseLimitMs * 5 / 2))
      << "the silent machines were waited for one after the other";
  ASSERT_EQ(asked.size(), static_cast<std::size_t>(kSilent + 1));
  for (int i = 0; i < kSilent; ++i) {
    EXPECT_EQ(asked[i].dvmId, i + 2);
    EXPECT_EQ(asked[i].status, ExchangeStatus::kSilent);
  }
  EXPECT_EQ(asked.back().status, ExchangeStatus::kAnswered);
  const std::vector<std::string> requests = offering.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].rfind("msg_type:req_prepay;src_id:M1;dst_id:M7;", 0),
            0u)
      << requests[1];
  // Each silent machine was asked at once, and again on its hedges.
  for (const auto& peer : silent) {
    EXPECT_GE(peer->requests().size(), 1u);
    EXPECT_LE(peer->requests().size(),
              static_cast<std::size_t>(kMaxExchangeConnections));
  }
}

// Nearest first over TCP: machine 2, nearest, keeps its answer until the
// next ring's machine 3 has been asked (for two seconds at most), so the
// stagger shows as machine 3 asked while 2 is pending; machine 3's offer
// settles the choice once 2 has answered, and machine 4 beyond it is never
// asked.
TEST(Fanout, NearestFirstStartsTheNextRingWhileASlowMachineIsPending) {
  std::atomic<bool> threeAsked{false};
  std::atomic<bool> twoSawThree{false};
  FakePeer two(FakePeer::Mode::kReply, [&](const std::string&) {
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (!threeAsked && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    twoSawThree = threeAsked.load();
    return stockAnswer(2, 0);
  });
  FakePeer three(FakePeer::Mode::kReply, [&](const std::string&) {
    threeAsked = true;
    return stockAnswer(3, 2);
  });
  FakePeer four(stockAnswer(4, 2));
  std::list<OtherDVM> others;
  others.emplace_back(4, Location(3, 0), "127.0.0.1", four.port(), 3000);
  others.emplace_back(3, Location(0, 2), "127.0.0.1", three.port(), 3000);
  others.emplace_back(2, Location(-1, 0), "127.0.0.1", two.port(), 3000);
  const std::unique_ptr<DVM> dvm =
      makeMachine(1, Location(0, 0), 0, 0, std::move(others));
  SearchSettings nearest;
  nearest.mode = SearchMode::kNearest;
  dvm->setSearch(nearest);

  std::vector<PeerReport> asked;
  const Offer offer = dvm->queryStock("01", 2, &asked);
  EXPECT_EQ(offer.dvmId, 3);
  EXPECT_TRUE(twoSawThree);
  EXPECT_TRUE(four.requests().empty());
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].dvmId, 3);
  EXPECT_EQ(asked[1].dvmId, 2);
}

// A machine that fails is skipped while down, with its failure reported
// as before and no connection made, also by a purchase after its back-off;
// a background probe finds it back, and the next purchase asks it again.
TEST(Fanout, MachineDownIsSkippedUntilAProbeFindsItBack) {
  std::atomic<bool> answering{false};
  FakePeer two(FakePeer::Mode::kReply, [&](const std::string&) {
    // Closing without a reply is a failed exchange.
    return answering ? stockAnswer(2, 2) : std::string();
  });
  FakePeer three(stockAnswer(3, 2));
  std::list<OtherDVM> others;
  others.emplace_back(2, Location(1, 0), "127.0.0.1", two.port(), 2000);
  others.emplace_back(3, Location(2, 0), "127.0.0.1", three.port(), 2000);
  const std::unique_ptr<DVM> dvm =
      makeMachine(1, Location(0, 0), 0, 0, std::move(others));
  SearchSettings settings;
  settings.mode = SearchMode::kNearest;
  settings.firstBackOff = std::chrono::milliseconds(300);
  dvm->setSearch(settings);

  std::vector<PeerReport> asked;
  EXPECT_EQ(dvm->queryStock("01", 2, &asked).dvmId, 3);
  ASSERT_EQ(two.requests().size(), 1u);
  EXPECT_FALSE(dvm->peerHealth().at(2).up);

  asked.clear();
  EXPECT_EQ(dvm->queryStock("01", 2, &asked).dvmId, 3);
  EXPECT_EQ(two.requests().size(), 1u);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].dvmId, 2);
  EXPECT_EQ(asked[0].status, ExchangeStatus::kSilent);

  answering = true;
  dvm->probeDuePeers();  // still within its back-off: nothing asked
  EXPECT_EQ(two.requests().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  asked.clear();
  EXPECT_EQ(dvm->queryStock("01", 2, &asked).dvmId, 3);
  EXPECT_EQ(two.requests().size(), 1u);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].status, ExchangeStatus::kSilent);
  dvm->probeDuePeers();
  EXPECT_EQ(two.requests().size(), 2u);
  EXPECT_TRUE(dvm->peerHealth().at(2).up);
  EXPECT_EQ(dvm->queryStock("01", 2).dvmId, 2);
  EXPECT_EQ(two.requests().size(), 3u);
}

// A probe waiting on a machine that holds the connection and never answers
// (its limit a minute away) ends at once when the machine stops asking:
// it changes nothing known of that machine, and a purchase after it asks
// nobody.
TEST(Fanout, StopAskingCancelsAProbeInFlight) {
  FakePeer two(FakePeer::Mode::kSilent,
               [](const std::string&) { return std::string(); });
  std::list<OtherDVM> others;
  others.emplace_back(2, Location(1, 0), "127.0.0.1", two.port(), 60000);
  const std::unique_ptr<DVM> dvm =
      makeMachine(1, Location(0, 0), 1, 0, std::move(others));
  std::thread prober([&] { dvm->probePeers(); });
  for (int wait = 0; wait < 2000 && two.requests().empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(two.requests().size(), 1u);
  dvm->stopAsking();
  prober.join();
  EXPECT_TRUE(dvm->peerHealth().empty());
  EXPECT_TRUE(dvm->peerStatuses().empty());

  std::vector<PeerReport> asked;
  EXPECT_EQ(dvm->queryStock("01", 2, &asked).where, Offer::Where::kNowhere);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(two.requests().size(), 1u);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

// The node as started from one fleet file in nearest mode, driven at its
// console: machine 2, nearest, is not there; machine 3 (a fake) offers and
// accepts. The node takes its position and port from the file, prepays at
// machine 3 twice, and connects to machine 2 only the first time, showing
// its failure both times; `dvm ctl peers` shows machine 2 down.
TEST(FanoutNode, FleetFileNearestModeSkipsAMachineThatIsDown) {
  FakePeer three(FakePeer::Mode::kReply, [](const std::string& request) {
    if (request.rfind("msg_type:req_stock;", 0) == 0) {
      return stockAnswer(3, 5);
    }
    return std::string(
        "msg_type:resp_prepay;src_id:M3;dst_id:M1;item_code:01;item_num:5;"
        "availability:T;");
  });
  TempDir dir;
  const int port = closedPort();
  const std::string fleet = dir.file("fleet.toml");
  writeFile(fleet,
            "# ID,X,Y,HOST,PORT of every machine of the fleet\n"
            "machine = [\n"
            "  \"1,-1,0,127.0.0.1," +
                std::to_string(port) +
                ",2층 복도\",\n"
                "  \"2,0,0,127.0.0.1," +
                std::to_string(closedPort()) +
                "\",\n"
                "  \"3,3,0,127.0.0.1," +
                std::to_string(three.port()) + "\",\n]\n");
  const std::string control = dir.file("control.sock");
  ChildLaunch launch;
  launch.argv = {DVM_BINARY,
                 "--fleet",
                 fleet,
                 "--id",
                 "1",
                 "--search",
                 "nearest",
                 "--listen",
                 "127.0.0.1",
                 "--control",
                 control,
                 "--item",
                 "01,콜라,1500,0",
                 "--timeout-ms",
                 "2000"};
  launch.input = ChildInput::kPipe;
  launch.stdoutPath = dir.file("node.out");
  launch.stderrPath = dir.file("node.err");
  ChildProcess node(launch);
  ASSERT_TRUE(node.waitForOutput("Enter menu : ", 0, 20000)) << node.errors();

  const std::string offered = "(3, 0) 위치의 자판기에서 구매가 가능합니다.";
  for (int purchase = 1; purchase <= 2; ++purchase) {
    ASSERT_TRUE(node.write("1\n01 5\n\n"));
    ASSERT_TRUE(node.waitUntilOutput(
        [&](const std::string& out) {
          return occurrences(out, offered) >=
                 static_cast<std::size_t>(purchase);
        },
        20000))
        << node.output() << node.errors();
  }
  std::string out;
  ASSERT_EQ(
      runCommand({DVM_BINARY, "ctl", "--control", control, "--json", "peers"},
                 20000, &out),
      0)
      << out;
  const nlohmann::json peers = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(peers.is_array()) << out;
  ASSERT_EQ(peers.size(), 2u) << out;
  EXPECT_EQ(peers[0]["machine"], 2);
  EXPECT_EQ(peers[0]["state"], "down");
  EXPECT_NE(peers[0]["next_probe"], "");
  EXPECT_EQ(peers[1]["machine"], 3);
  EXPECT_EQ(peers[1]["state"], "up");
  ASSERT_EQ(
      runCommand({DVM_BINARY, "ctl", "--control", control, "--json", "status"},
                 20000, &out),
      0);
  const nlohmann::json status = nlohmann::json::parse(out, nullptr, false);
  EXPECT_EQ(status["port"], port);
  EXPECT_EQ(status["x"], -1);
  EXPECT_EQ(status["place"], "2층 복도");

  node.closeInput();
  node.stop(10000);
  EXPECT_EQ(occurrences(node.errors(), "Connection failed\n"), 2u)
      << node.errors();
  EXPECT_EQ(three.requests().size(), 4u);
}

}  // namespace

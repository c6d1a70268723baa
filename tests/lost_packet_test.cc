// The nearest machine loses the first packet of its handshake, of the
// question or of its answer, for real: an nftables rule drops it inside a
// network namespace that the test makes for itself (root only; skipped
// otherwise). TCP would send a lost handshake packet again only after a
// second, the time limit here; a stock exchange hedges on a second
// connection instead, so the loss costs neither the limit nor the nearest
// machine. A prepayment request still goes out once: its lost handshake is
// hedged, its lost request or answer sent again by TCP within the limit.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/dvm.h"
#include "core/events.h"
#include "core/offer.h"
#include "core/peer_link.h"
#include "core/peer_search.h"
#include "domain/item.h"
#include "domain/mutex.h"
#include "domain/sale.h"
#include "tests/fake_peer.h"
#include "tests/process.h"
#include "tests/test_support.h"

namespace {

// A handshake packet lost is sent again after a second: at this limit the
// exchange would fail.
constexpr int kLimitMs = 1000;
constexpr int kCommandTimeoutMs = 10000;

// The path of the system tool `name`; empty when it is not installed.
std::string findTool(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = folder + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs `body` on a thread of its own in a new network namespace with its
// loopback up, so that its sockets and the nft commands it runs see only
// that namespace. Empty when it ran, else why it could not.
std::string inOwnNetwork(const std::function<void()>& body) {
  const std::string ip = findTool("ip");
  const std::string nft = findTool("nft");
  if (ip.empty() || nft.empty()) return "ip (iproute2) or nft is missing";
  std::string why;
  std::thread thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = "unshare(CLONE_NEWNET) failed";
      return;
    }
    std::string errors;
    if (runCommand({ip, "link", "set", "lo", "up"}, kCommandTimeoutMs, nullptr,
                   &errors) != 0) {
      why = "ip link set lo up: " + errors;
      return;
    }
    if (runCommand({nft, "add", "table", "inet", "dvmloss"}, kCommandTimeoutMs,
                   nullptr, &errors) != 0) {
      why = "nft: " + errors;
      return;
    }
    body();
  });
  thread.join();
  return why;
}

// The first packets lost of an exchange: `count` of those to the machine
// asked ("dport") or from it ("sport") that `match` (an nft expression)
// takes. `resentLate`: TCP sends them again only after 200 ms or more, so
// a stock exchange is sure to hedge.
struct Lost {
  const char* name;
  const char* port;
  const char* match;
  int count;
  bool resentLate;
};

const Lost kLostHandshake{"handshake", "dport",
                          "tcp flags & (syn | ack) == syn", 1, true};
const Lost kLostQuestion{"question", "dport", "tcp flags & psh == psh", 1,
                         true};
// With the FIN after it (the SACK of a FIN that arrives would tell the
// machine asked at once). Its tail-loss probe may still send them again
// within a few milliseconds, before the answer hedge.
const Lost kLostAnswer{"answer and its FIN", "sport",
                       "tcp flags & (psh | fin) != 0", 2, false};
// Sent again by TCP at its least retransmission time, doubled each time:
// at 200 ms, the fourth copy would come after the limit.
const Lost kLostRequestFourTimes{"request four times", "dport",
                                 "tcp flags & psh == psh", 4, true};

// Drops the first packets to or from `port` that `lost` names, from now
// on: every later one passes. They are dropped as they arrive, as a
// network loses them: a packet dropped as it leaves is known to its
// sender's TCP, which sends it again at its next chance.
void loseFirst(int port, const Lost& lost) {
  const std::string rules =
      "flush table inet dvmloss\n"
      "table inet dvmloss {\n"
      "  chain in {\n"
      "    type filter hook input priority 0; policy accept;\n"
      "    tcp " +
      std::string(lost.port) + " " + std::to_string(port) + " " + lost.match +
      " numgen inc mod 1000000 < " + std::to_string(lost.count) +
      " counter drop\n"
      "  }\n"
      "}\n";
  const std::string path = testing::TempDir() + "dvmloss.nft";
  writeFile(path, rules);
  std::string errors;
  ASSERT_EQ(runCommand({findTool("nft"), "-f", path}, kCommandTimeoutMs,
                       nullptr, &errors),
            0)
      << errors;
}

// How many packets the rule of loseFirst() has dropped; -1 when nft cannot
// tell.
int droppedSoFar() {
  std::string listing;
  if (runCommand({findTool("nft"), "list", "table", "inet", "dvmloss"},
                 kCommandTimeoutMs, &listing) != 0) {
    return -1;
  }
  const std::size_t at = listing.find("counter packets ");
  return at == std::string::npos ? -1 : std::atoi(listing.c_str() + at + 16);
}

// The exchanges a machine tells of. Thread-safe.
class Exchanges : public EventListener {
 public:
  void onEvent(const Event& event) override {
    if (event.kind != EventKind::kPeerExchange) return;
    MutexLock lock(mutex_);
    events_.push_back(event);
  }
  std::vector<Event> taken() {
    MutexLock lock(mutex_);
    return std::move(events_);
  }

 private:
  Mutex mutex_;
  std::vector<Event> events_ GUARDED_BY(mutex_);
};

// Machine 1 at (0, 0) short of 01; machines 2 at (1, 0) and 3 at (5, 0),
// real request servers, both offer it. Machine 2 takes prepayments (a
// scripted one, which records them).
void lostFirstPacket() {
  std::list<OtherDVM> askers;
  askers.emplace_back(1, Location(0, 0), "127.0.0.1", 9000, kLimitMs);
  const std::unique_ptr<DVM> second =
      makeMachine(2, Location(1, 0), 5, 5, askers);
  const std::unique_ptr<DVM> third =
      makeMachine(3, Location(5, 0), 5, 5, askers);
  ServingMachine near(second.get(), kLimitMs);
  ServingMachine far(third.get(), kLimitMs);
  ASSERT_TRUE(near.isServing() && far.isServing());
  for (const SearchMode mode : {SearchMode::kAll, SearchMode::kNearest}) {
    for (const Lost& lost : {kLostHandshake, kLostQuestion, kLostAnswer}) {
      SCOPED_TRACE(std::string(searchModeName(mode)) + ", lost: " + lost.name);
      std::list<OtherDVM> others;
      others.emplace_back(2, Location(1, 0), "127.0.0.1", near.port(),
                          kLimitMs);
      others.emplace_back(3, Location(5, 0), "127.0.0.1", far.port(), kLimitMs);
      Exchanges exchanges;
      const Item cola("01", "콜라", 1500);
      DVM dvm(1, Location(0, 0), {{cola, 0}}, {cola}, {}, std::move(others),
              MachineLinks{nullptr, tcpPeerLink(), &exchanges, nullptr});
      SearchSettings search;
      search.mode = mode;
      dvm.setSearch(search);

      loseFirst(near.port(), lost);
      std::vector<PeerReport> asked;
      const Offer offer = dvm.queryStock("01", 2, &asked);
      EXPECT_EQ(droppedSoFar(), lost.count);
      EXPECT_EQ(offer.dvmId, 2);
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked[0].dvmId, 2);
      EXPECT_STREQ(exchangeStatusName(asked[0].status), "answered");
      const std::vector<Event> events = exchanges.taken();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events[0].peer, 2);
      if (lost.resentLate) {
        EXPECT_STREQ(hedgeResultName(events[0].hedge), "won");
      }
    }
  }

  // A prepayment whose first packets are lost: the request goes out once,
  // on the hedge when the handshake was lost, on the one connection else.
  for (const Lost& lost :
       {kLostHandshake, kLostQuestion, kLostAnswer, kLostRequestFourTimes}) {
    SCOPED_TRACE(std::string("prepayment, lost: ") + lost.name);
    FakePeer taking(
        "msg_type:resp_prepay;src_id:M2;dst_id:M1;item_code:01;item_num:2;"
        "availability:T;");
    std::list<OtherDVM> others;
    others.emplace_back(2, Location(1, 0), "127.0.0.1", taking.port(),
                        kLimitMs);
    Exchanges exchanges;
    const Item cola("01", "콜라", 1500);
    DVM dvm(1, Location(0, 0), {{cola, 0}}, {cola}, {}, std::move(others),
            MachineLinks{nullptr, tcpPeerLink(), &exchanges, nullptr});
    loseFirst(taking.port(), lost);
    const OrderResult ordered =
        dvm.orderForOther(2, SaleRequest{"01", 2, Item("01", "", 0)});
    EXPECT_TRUE(ordered.ok());
    EXPECT_EQ(droppedSoFar(), lost.count);
    const std::vector<std::string> requests = taking.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("msg_type:req_prepay;", 0), 0u);
    const std::vector<Event> events = exchanges.taken();
    ASSERT_EQ(events.size(), 1u);
    const bool handshake = std::string(lost.name) == kLostHandshake.name;
    EXPECT_EQ(events[0].hedge,
              handshake ? HedgeResult::kWon : HedgeResult::kNone);
  }
}

// A machine that is gone (nothing listens at its port), whose first
// handshake packet is lost: the hedge after it is refused, and that ends
// the exchange as refused, without waiting for TCP to send the first one
// again (after a second, past this limit).
void refusedHedge() {
  constexpr int kShortLimitMs = 800;
  const int port = closedPort();
  std::list<OtherDVM> others;
  others.emplace_back(2, Location(1, 0), "127.0.0.1", port, kShortLimitMs);
  const Item cola("01", "콜라", 1500);
  DVM dvm(1, Location(0, 0), {{cola, 0}}, {cola}, {}, std::move(others),
          MachineLinks{nullptr, tcpPeerLink(), nullptr, nullptr});
  SearchSettings search;
  search.mode = SearchMode::kNearest;
  dvm.setSearch(search);
  loseFirst(port, kLostHandshake);
  std::vector<PeerReport> asked;
  EXPECT_EQ(dvm.queryStock("01", 2, &asked).where, Offer::Where::kNowhere);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_STREQ(exchangeStatusName(asked[0].status), "refused");
}

TEST(LostPacket, ARefusedHedgeEndsTheExchange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string why = inOwnNetwork(refusedHedge);
  if (!why.empty()) GTEST_SKIP() << why;
}

TEST(LostPacket, FirstPacketLostCostsNeitherTheLimitNorTheNearestMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string why = inOwnNetwork(lostFirstPacket);
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace

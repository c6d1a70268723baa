/*
 * Drives a DVM against a FakePeerLink with scripted answers, covering three dealings with other
 * machines: choosing a supplier, prepaying an item at one, and holding a prepayment received from
 * one. A test scripts the link, builds machine 1 around it, makes its calls and then checks the
 * result, the questions in link.asked(), the units left or the sales recorded. The machine gets a
 * raw pointer to the link, so the link is declared first and outlives it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/dvm.h"
#include "core/fake_peer_link.h"
#include "domain/certification_code.h"

namespace {

const Item kCola("01", "콜라", 1500);
const Item kCider("02", "사이다", 1400);

struct Peer {
  int dvmId;
  int x;
  int y;
};

// Machine 1 at (1, 2) with 10 units of 01 and 02, knowing `peers` in the
// given order through `link`.
std::unique_ptr<DVM> machineKnowing(const std::vector<Peer>& peers,
                                    FakePeerLink* link,
                                    Location at = Location(1, 2)) {
  std::list<OtherDVM> others;
  for (const Peer& peer : peers) {
    others.emplace_back(peer.dvmId, Location(peer.x, peer.y));
  }
  return std::make_unique<DVM>(
      1, at, std::map<Item, int>{{kCola, 10}, {kCider, 10}},
      std::list<Item>{kCola, kCider}, std::list<Sale>{}, std::move(others),
      MachineLinks{nullptr, link, nullptr, nullptr});
}

FakePeerLink::Script offering(int units) {
  FakePeerLink::Script script;
  script.offered = units;
  return script;
}

// The 11 units would cover the order of the test that uses this, so the failing status is the one
// thing that rules the machine out.
FakePeerLink::Script answeringStock(ExchangeStatus status) {
  FakePeerLink::Script script;
  script.stockStatus = status;
  script.offered = 11;
  return script;
}

// The item here has a price of 0. A sale still costs 1500 a unit for 01, because the machine looks
// the item up by code in its own list.
SaleRequest orderOf(const std::string& code, int units) {
  return SaleRequest{code, units, Item("", "", 0)};
}

struct SupplierCase {
  int offeredByTwo;
  int offeredByThree;
  std::string report;
};

// Asking for 11 of an item with 10 here forces the search. From (1, 2), machine 2 is 4 away and
// machine 3 is 8, so 2 wins when both offer. The case {1, 0} shows that an offer need not cover
// the order: 1 unit makes a supplier, while 0 or -3 does not. Asking alone changes neither units
// nor sales.
TEST(QueryStock, ChoosesTheNearestSupplierAtItsHeldLocation) {
  const std::vector<SupplierCase> cases = {
      {11, 11, "flag:other;item_code:01;count:11;x:3;y:4;target: 2"},
      {0, 11, "flag:other;item_code:01;count:11;x:5;y:6;target: 3"},
      {11, 0, "flag:other;item_code:01;count:11;x:3;y:4;target: 2"},
      {1, 0, "flag:other;item_code:01;count:11;x:3;y:4;target: 2"},
      {0, 0, "flag:not_available;item_code:01"},
      {-3, 0, "flag:not_available;item_code:01"},
  };
  for (const SupplierCase& c : cases) {
    FakePeerLink link;
    link.script(2, offering(c.offeredByTwo));
    link.script(3, offering(c.offeredByThree));
    auto dvm = machineKnowing({{2, 3, 4}, {3, 5, 6}}, &link);
    EXPECT_EQ(dvm->queryStocks("01", 11), c.report)
        << c.offeredByTwo << " " << c.offeredByThree;
    const std::vector<FakePeerLink::Asked> asked = link.asked();
    ASSERT_EQ(asked.size(), 2u);
    for (const FakePeerLink::Asked& question : asked) {
      EXPECT_FALSE(question.prepayment);
      EXPECT_EQ(question.itemCode, "01");
      EXPECT_EQ(question.itemNum, 11);
      EXPECT_EQ(question.ownDvmId, 1);
    }
    EXPECT_EQ(dvm->unitsOf("01"), 10);
    EXPECT_TRUE(dvm->salesSnapshot().empty());
  }
}

// Exactly the 10 units held still count as here; 11 would go to the others. The price is 10 * 1500
// = 15000.
TEST(QueryStock, StockHereAsksNobody) {
  FakePeerLink link;
  link.script(2, offering(11));
  auto dvm = machineKnowing({{2, 3, 4}}, &link);
  const Offer offer = dvm->queryStock("01", 10);
  EXPECT_EQ(offer.where, Offer::Where::kHere);
  EXPECT_EQ(offer.item.name, "콜라");
  EXPECT_EQ(stockReportOf(offer),
            "flag:this;item_code:01;total_price:15000;item_name:콜라 "
            "(01);count:10");
  EXPECT_TRUE(link.asked().empty());
}

// A machine that fails in any way is not a supplier, and the machines after
// it are still asked; each one's outcome is reported in list order.
TEST(QueryStock, FailingMachinesAreNotSuppliersAndTheOthersAreAsked) {
  // Machine 2 is the nearer, 4 against 8, so choosing 3 shows that the failure ruled 2 out.
  for (const ExchangeStatus failure :
       {ExchangeStatus::kRefused, ExchangeStatus::kUnreachable,
        ExchangeStatus::kSilent, ExchangeStatus::kUnreadable,
        ExchangeStatus::kSocketFailed}) {
    FakePeerLink link;
    link.script(2, answeringStock(failure));
    link.script(3, offering(11));
    auto dvm = machineKnowing({{2, 3, 4}, {3, 5, 6}}, &link);
    std::vector<PeerReport> reports;
    const Offer offer = dvm->queryStock("01", 11, &reports);
    EXPECT_EQ(offer.where, Offer::Where::kOther) << exchangeStatusName(failure);
    EXPECT_EQ(offer.dvmId, 3) << exchangeStatusName(failure);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].dvmId, 2);
    EXPECT_EQ(reports[0].status, failure);
    EXPECT_EQ(reports[1].status, ExchangeStatus::kAnswered);
  }
}

// kRefused and kUnreachable share one line. Of the statuses tried here only kUnreadable puts the
// machine's number in its line, and kAnswered has no line at all.
TEST(QueryStock, FailureLinesNameWhatStandardErrorShows) {
  EXPECT_EQ(exchangeFailureLine(ExchangeStatus::kRefused, 2),
            "Connection failed\n");
  EXPECT_EQ(exchangeFailureLine(ExchangeStatus::kUnreachable, 2),
            "Connection failed\n");
  EXPECT_EQ(exchangeFailureLine(ExchangeStatus::kSilent, 2),
            "Failed to receive response\n");
  EXPECT_EQ(exchangeFailureLine(ExchangeStatus::kSocketFailed, 2),
            "Socket creation failed\n");
  EXPECT_EQ(exchangeFailureLine(ExchangeStatus::kUnreadable, 7),
            "Unreadable response from machine 7\n");
  EXPECT_EQ(exchangeFailureLine(ExchangeStatus::kAnswered, 2), "");
}

TEST(QueryStock, TieGoesToTheEarlierMachineInTheList) {
  FakePeerLink link;
  link.script(2, offering(11));
  link.script(3, offering(11));
  // (3, 4) and (-1, 0) are both 4 away from (1, 2).
  EXPECT_EQ(machineKnowing({{2, 3, 4}, {3, -1, 0}}, &link)
                ->queryStock("01", 11)
                .dvmId,
            2);
  // The same two machines the other way round: the place in the list decides, not the smaller
  // number.
  EXPECT_EQ(machineKnowing({{3, -1, 0}, {2, 3, 4}}, &link)
                ->queryStock("01", 11)
                .dvmId,
            3);
}

// Distances past the int range are compared exactly: the nearer of two far
// machines wins, an equal distance goes to the earlier in the list.
TEST(QueryStock, FarMachinesAreComparedExactly) {
  struct Case {
    Location here;
    Peer first;
    Peer second;
    int chosen;
  };
  // Distances are |dx| + |dy|, and several here do not fit in an int. From (-1, 0), (INT_MAX, 1)
  // is 2147483649 away and (INT_MAX - 1, 0) is 2147483647. Wrapped to 32 bits the first would turn
  // negative and win; in 64 bits machine 3 does. In the last case both would wrap, to -3 and -2,
  // and choose 2 instead of 3.
  const std::vector<Case> cases = {
      // About 6.4e9 against 4.3e9.
      {Location(INT_MIN, 0), {2, INT_MAX, INT_MAX}, {3, INT_MAX, 0}, 3},
      // The farthest corner against one step nearer.
      {Location(INT_MIN, INT_MIN),
       {2, INT_MAX, INT_MAX},
       {3, INT_MAX, INT_MAX - 1},
       3},
      // The farthest corner twice: the earlier wins.
      {Location(INT_MIN, INT_MIN),
       {3, INT_MAX, INT_MAX},
       {2, INT_MAX, INT_MAX},
       3},
      // Equal far distances on opposite sides.
      {Location(0, 0), {2, INT_MIN, 0}, {3, 0, INT_MIN}, 2},
      // Just past the int range against just inside it.
      {Location(-1, 0), {2, INT_MAX, 1}, {3, INT_MAX - 1, 0}, 3},
      {Location(INT_MAX, INT_MAX), {2, INT_MIN, INT_MIN + 1}, {3, 0, 0}, 3},
  };
  for (const Case& c : cases) {
    FakePeerLink link;
    link.script(2, offering(11));
    link.script(3, offering(11));
    auto dvm = machineKnowing({c.first, c.second}, &link, c.here);
    const Offer offer = dvm->queryStock("01", 11);
    EXPECT_EQ(offer.where, Offer::Where::kOther);
    EXPECT_EQ(offer.dvmId, c.chosen)
        << "from (" << c.here.getX() << ", " << c.here.getY() << ")";
  }
  // The cast comes first, as INT_MAX - INT_MIN overflows an int. The largest distance is 2 *
  // 4294967295 = 8589934590.
  EXPECT_EQ(
      exactDistance(Location(INT_MIN, INT_MIN), Location(INT_MAX, INT_MAX)),
      2 * (static_cast<std::int64_t>(INT_MAX) - INT_MIN));
}

// Codes are matched as text. This machine holds 10 units of 01, but 1 is another code to it, so it
// asks around and sends the code unpadded.
TEST(QueryStock, CodeIsAskedAsGiven) {
  FakePeerLink link;
  link.script(2, offering(0));
  auto dvm = machineKnowing({{2, 3, 4}}, &link);
  EXPECT_EQ(dvm->queryStocks("1", 1), "flag:not_available;item_code:1");
  ASSERT_EQ(link.asked().size(), 1u);
  EXPECT_EQ(link.asked()[0].itemCode, "1");
}

bool isFiveLettersOrDigits(const std::string& code) {
  return isWellFormedCode(code);
}

// Orders 20 at machine 2 while 10 lie here. One prepayment goes out, with no stock question before
// it, and the code in it is the one returned and kept in the sale. The sale costs 20 * 1500 =
// 30000 by this machine's own price.
TEST(PrepaidOrder, AcceptedOrderRecordsTheSaleForThatMachine) {
  FakePeerLink link;
  link.script(2, FakePeerLink::Script());
  link.script(3, FakePeerLink::Script());
  auto dvm = machineKnowing({{2, 3, 4}, {3, 5, 6}}, &link);

  const OrderResult result = dvm->orderForOther(2, orderOf("01", 20));
  ASSERT_TRUE(result.ok()) << orderStatusName(result.status);
  EXPECT_EQ(result.location.getX(), 3);
  EXPECT_EQ(result.location.getY(), 4);
  EXPECT_TRUE(isFiveLettersOrDigits(result.code)) << result.code;

  const std::vector<FakePeerLink::Asked> asked = link.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].dvmId, 2);
  EXPECT_TRUE(asked[0].prepayment);
  EXPECT_EQ(asked[0].itemCode, "01");
  EXPECT_EQ(asked[0].itemNum, 20);
  EXPECT_EQ(asked[0].certCode, result.code);

  const std::list<Sale> sales = dvm->salesSnapshot();
  ASSERT_EQ(sales.size(), 1u);
  const Sale& sale = sales.front();
  EXPECT_EQ(sale.getItem().name, "콜라");
  EXPECT_EQ(sale.getItemNum(), 20);
  EXPECT_EQ(sale.getTotalPrice(), 30000);
  ASSERT_NE(sale.getPrepayment(), nullptr);
  EXPECT_EQ(sale.getPrepayment()->getDvmId(), 2);
  EXPECT_EQ(codeText(sale.getPrepayment()->getCertificationCode()),
            result.code);

  // The units come from machine 2, so the 10 here stay, and the code fetches nothing at this
  // machine.
  EXPECT_EQ(dvm->unitsOf("01"), 10);
  EXPECT_FALSE(dvm->processPrepaidItem(result.code));
}

struct FailedCase {
  const char* why;
  FakePeerLink::Script script;
  OrderStatus status;
  ExchangeStatus exchange;
};

FakePeerLink::Script prepaying(ExchangeStatus status, bool accepts = true) {
  FakePeerLink::Script script;
  script.prepayStatus = status;
  script.accepts = accepts;
  return script;
}

FakePeerLink::Script answeringFor(const std::string& code, int count) {
  FakePeerLink::Script script;
  script.echo = false;
  script.answeredCode = code;
  script.answeredCount = count;
  return script;
}

// The order is 3 units of 01, so a yes for 1 unit of 01 or for 3 of 02 is a mismatch even though
// the exchange itself was answered. Refused and silent share one order status, and `exchange`
// tells them apart. After each case no sale exists and the 10 units are intact.
TEST(PrepaidOrder, AnythingButAMatchingYesRecordsNoSale) {
  const std::vector<FailedCase> cases = {
      {"declined", prepaying(ExchangeStatus::kAnswered, false),
       OrderStatus::kPeerDeclined, ExchangeStatus::kAnswered},
      {"refused", prepaying(ExchangeStatus::kRefused),
       OrderStatus::kPeerUnreachable, ExchangeStatus::kRefused},
      {"silent", prepaying(ExchangeStatus::kSilent),
       OrderStatus::kPeerUnreachable, ExchangeStatus::kSilent},
      {"unreadable", prepaying(ExchangeStatus::kUnreadable),
       OrderStatus::kPeerUnreadable, ExchangeStatus::kUnreadable},
      {"other count", answeringFor("01", 1), OrderStatus::kPeerMismatch,
       ExchangeStatus::kAnswered},
      {"other item", answeringFor("02", 3), OrderStatus::kPeerMismatch,
       ExchangeStatus::kAnswered},
  };
  for (const FailedCase& c : cases) {
    FakePeerLink link;
    link.script(2, c.script);
    auto dvm = machineKnowing({{2, 3, 4}}, &link);
    const OrderResult result = dvm->orderForOther(2, orderOf("01", 3));
    EXPECT_EQ(result.status, c.status) << c.why;
    EXPECT_EQ(result.exchange, c.exchange) << c.why;
    EXPECT_TRUE(dvm->salesSnapshot().empty()) << c.why;
    EXPECT_EQ(dvm->unitsOf("01"), 10) << c.why;
    // requestOrder folds these outcomes into one exception with one text. DVMNotFoundException is
    // caught first, so that it would be noticed even if it derives from std::runtime_error.
    try {
      dvm->requestOrder(2, orderOf("01", 3));
      ADD_FAILURE() << c.why << ": no exception";
    } catch (const DVMNotFoundException&) {
      ADD_FAILURE() << c.why << ": wrong exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Prepayment not available") << c.why;
    }
  }
}

// Machine 7 is not in the list and item 03 is not sold here. Both are found out before anything is
// sent, so the link sees no question and no sale is recorded.
TEST(PrepaidOrder, UnknownMachineOrItemSendsNothing) {
  FakePeerLink link;
  link.script(2, FakePeerLink::Script());
  auto dvm = machineKnowing({{2, 3, 4}}, &link);
  EXPECT_EQ(dvm->orderForOther(7, orderOf("01", 3)).status,
            OrderStatus::kUnknownMachine);
  EXPECT_EQ(dvm->orderForOther(2, orderOf("03", 3)).status,
            OrderStatus::kUnknownItem);
  try {
    dvm->requestOrder(7, orderOf("01", 3));
    ADD_FAILURE() << "no exception";
  } catch (const DVMNotFoundException& e) {
    EXPECT_STREQ(e.what(), "DVM not found with ID: 7");
  }
  EXPECT_TRUE(link.asked().empty());
  EXPECT_TRUE(dvm->salesSnapshot().empty());
}

// Two entries carry the number 2. When the first declines, the order ends there and the second is
// not tried.
TEST(PrepaidOrder, OnlyTheFirstMachineWithTheNumberIsAsked) {
  FakePeerLink link;
  link.script(2, prepaying(ExchangeStatus::kAnswered, false));
  auto dvm = machineKnowing({{2, 3, 4}, {2, 5, 6}}, &link);
  EXPECT_EQ(dvm->orderForOther(2, orderOf("01", 3)).status,
            OrderStatus::kPeerDeclined);
  EXPECT_EQ(link.asked().size(), 1u);
}

TEST(PrepaidOrder, EachOrderGetsItsOwnCode) {
  FakePeerLink link;
  link.script(2, FakePeerLink::Script());
  auto dvm = machineKnowing({{2, 3, 4}}, &link);
  const std::string first = dvm->requestOrder(2, orderOf("01", 1)).second;
  const std::string second = dvm->requestOrder(2, orderOf("02", 1)).second;
  const std::vector<FakePeerLink::Asked> asked = link.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].certCode, first);
  EXPECT_EQ(asked[1].certCode, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(dvm->salesSnapshot().size(), 2u);
}

// Accepting sets the units aside at once: 10 - 2 = 8. The second prepayment is refused for its
// code even though another machine sends it, and takes no units. redeem() uses a code up, so the
// last call, after both accepted prepayments are handed out, finds none.
TEST(ReceivedPrepayment, ACodeAlreadyHeldHereIsRefused) {
  FakePeerLink link;
  auto dvm = machineKnowing({}, &link);
  EXPECT_TRUE(dvm->acceptFromOther("01", 2, "Ab3dE", 2).ok());
  EXPECT_EQ(dvm->acceptFromOther("01", 2, "Ab3dE", 3).status,
            OrderStatus::kRefused);
  EXPECT_EQ(dvm->unitsOf("01"), 8);
  EXPECT_TRUE(dvm->redeem("Ab3dE").ok());
  // Once handed out, the code may be used for a new prepayment.
  EXPECT_TRUE(dvm->acceptFromOther("01", 1, "Ab3dE", 2).ok());
  EXPECT_EQ(dvm->redeem("Ab3dE").status, OrderStatus::kDone);
  EXPECT_EQ(dvm->redeem("Ab3dE").status, OrderStatus::kNoSuchCode);
}

// The units one asking machine's codes may hold here: each machine has its
// own share, a code handed out or released gives its units back, and a
// refusal is told as an event. 0 is no limit.
TEST(ReceivedPrepayment, EachAskingMachineHoldsAtMostTheLimit) {
  // Gets one event per acceptFromOther call, refused ones included, so an event's position matches
  // its step below. It is declared before the DVM that points to it and so outlives it.
  struct Recorder : EventListener {
    void onEvent(const Event& event) override {
      if (event.kind == EventKind::kPrepaymentReceived) events.push_back(event);
    }
    std::vector<Event> events;
  } recorder;
  FakePeerLink link;
  DVM dvm(1, Location(1, 2), {{kCola, 20}, {kCider, 20}}, {kCola, kCider}, {},
          {}, MachineLinks{nullptr, &link, &recorder, nullptr});
  dvm.setHoldLimit(5);
  // With a limit of 5, machine 2 reaches it with 3 + 2 units, counted over both items, and 1 more
  // would make 6. Machine 3 has a share of its own and may take 5. Machine 4 holds nothing, but 6
  // in one prepayment is over already.
  const struct {
    const char* item;
    int units;
    const char* code;
    int from;
    OrderStatus status;
  } steps[] = {
      {"01", 3, "lim01", 2, OrderStatus::kDone},
      {"02", 2, "lim02", 2, OrderStatus::kDone},
      {"01", 1, "lim03", 2, OrderStatus::kOverLimit},
      {"01", 5, "lim04", 3, OrderStatus::kDone},
      {"01", 6, "lim05", 4, OrderStatus::kOverLimit},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.code);
    EXPECT_EQ(
        dvm.acceptFromOther(step.item, step.units, step.code, step.from).status,
        step.status);
  }
  // 20 - 3 - 5 = 12 of 01: the refused prepayments took nothing.
  EXPECT_EQ(dvm.unitsOf("01"), 12);
  ASSERT_EQ(recorder.events.size(), 5u);
  EXPECT_EQ(recorder.events[2].result, EventResult::kRefused);
  EXPECT_EQ(recorder.events[2].detail, "over_limit");
  EXPECT_EQ(recorder.events[2].peer, 2);

  // Redeeming lim01 gives machine 2 back 3 units, which lim06 fills; releasing lim02 gives back 2,
  // which lim07 fills. At 5 again, lim08 is refused. A refused code is not kept, so the same lim08
  // passes once the limit is off.
  EXPECT_TRUE(dvm.redeem("lim01").ok());
  EXPECT_TRUE(dvm.acceptFromOther("01", 3, "lim06", 2).ok());
  EXPECT_TRUE(dvm.release("lim02", ReleaseReason::kOperator).ok());
  EXPECT_TRUE(dvm.acceptFromOther("01", 2, "lim07", 2).ok());
  EXPECT_EQ(dvm.acceptFromOther("01", 1, "lim08", 2).status,
            OrderStatus::kOverLimit);
  dvm.setHoldLimit(0);
  EXPECT_TRUE(dvm.acceptFromOther("01", 1, "lim08", 2).ok());
}

}  // namespace

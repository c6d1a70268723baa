/*
 * Runs whole purchases against a real DVM whose only neighbour is a scripted fake link, and checks
 * what the customer would see and what the machine keeps. A helper builds machine 1 around a link
 * and a script for machine 2, and a recording screen collects the lines and callbacks that
 * purchase() sends it. The tests then compare those with the returned end, the stock, the recorded
 * sales and the requests that the link saw. The link is held by pointer, so each test declares it
 * before the machine and it is destroyed after it.
 */
#include "core/purchase.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fake_peer_link.h"

namespace {

using Role = PurchaseLine::Role;

// The prices feed the expected texts below: 2 units at 1500 give 3000원, 5 units at 1400 give
// 7000원.
const Item kCola("01", "콜라", 1500);
const Item kCider("02", "사이다", 1400);
const char kBadMenu[] = "메뉴를 잘못 입력하셨습니다. 다시 입력해주세요.";
const char kBadCount[] = "수량을 잘못 입력하셨습니다. 다시 입력해주세요.";
const char kNotHere[] = "현재 해당 자판기에서 구매가 불가합니다.";
const char kAt34[] = "(3, 4) 위치의 자판기에서 구매가 가능합니다.";
const char kBack[] = "메인 화면으로 돌아갑니다.";

// Keeps every line shown, and what the purchase told it on the way.
class RecordingScreen : public PurchaseScreen {
 public:
  void show(const PurchaseLine& line) override { lines.push_back(line); }
  void asked(const std::vector<PeerReport>& reports) override {
    // Counts calls, not machines, so a test can tell that no query ran from a query that found
    // nothing.
    ++queries;
    peers += reports.size();
  }
  void ordered(const Offer&, const OrderResult&) override { ++orders; }

  std::vector<PurchaseLine> lines;
  int queries = 0;
  std::size_t peers = 0;
  int orders = 0;
};

// Machine 1 at (1, 2) with 10 units of 콜라 and, when `listsCider`, 사이다
// with none; it knows machine 2 at (3, 4), scripted as `two`.
std::unique_ptr<DVM> machineOne(FakePeerLink* link,
                                const FakePeerLink::Script& two,
                                bool listsCider = true) {
  link->script(2, two);
  std::map<Item, int> stock{{kCola, 10}};
  std::list<Item> items{kCola};
  if (listsCider) {
    // Listed with zero units: the machine knows the name and price but must turn to machine 2 for
    // every unit.
    stock[kCider] = 0;
    items.push_back(kCider);
  }
  MachineLinks links;
  links.peers = link;
  return std::make_unique<DVM>(
      1, Location(1, 2), stock, items, std::list<Sale>{},
      std::list<OtherDVM>{OtherDVM(2, Location(3, 4))}, links);
}

FakePeerLink::Script offering(int units) {
  FakePeerLink::Script script;
  script.offered = units;
  return script;
}

// Every outcome a purchase can end in, with the lines it shows and their
// roles: one table for every front end.
TEST(PurchaseTest, EachOutcomeShowsItsLines) {
  FakePeerLink::Script refusing = offering(5);
  refusing.accepts = false;
  // Machine 2 still offers its 5 units here; only the later prepayment exchange fails, so the
  // lead-in lines are expected before the refusal.
  FakePeerLink::Script unreachable = offering(5);
  unreachable.prepayStatus = ExchangeStatus::kRefused;
  // The answer names item 01 while 02 was asked for. The count matches, so the item code alone
  // makes the mismatch.
  FakePeerLink::Script otherItem = offering(5);
  otherItem.echo = false;
  otherItem.answeredCode = "01";
  otherItem.answeredCount = 5;
  const std::vector<PurchaseLine> leadIn = {
      {Role::kNotHere, kNotHere},
      {Role::kAvailableAt, kAt34},
      {Role::kPrice, "음료 가격 총 7000원 (사이다 (02) 5개 1400원 * 5)"}};
  // Copies the lead-in for each case, so the rows share the three lines shown before the order
  // without changing them.
  const auto then = [&leadIn](std::vector<PurchaseLine> rest) {
    std::vector<PurchaseLine> lines = leadIn;
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
  };
  struct Case {
    const char* name;
    std::string code;
    int count;
    FakePeerLink::Script two;
    bool listsCider;
    PurchaseOutcome outcome;
    std::vector<PurchaseLine> lines;
  };
  // The entry cases sit just outside the limits: "21" is one above the highest menu number, and 0
  // is one below the smallest count.
  const std::vector<Case> cases = {
      {"sold here",
       "01",
       2,
       {},
       true,
       PurchaseOutcome::kSoldHere,
       {{Role::kPrice, "음료 가격 총 3000원 (콜라 (01) 2개 1500원 * 2)"},
        {Role::kPaid, "결제가 완료되었습니다."},
        {Role::kBackToMain, kBack}}},
      {"out of stock",
       "02",
       5,
       {},
       true,
       PurchaseOutcome::kOutOfStock,
       {{Role::kOutOfStock, "요청하신 음료(02)는 현재 재고가 없습니다."},
        {Role::kBackToMain, kBack}}},
      {"bad menu",
       "21",
       1,
       {},
       true,
       PurchaseOutcome::kBadMenu,
       {{Role::kRefusal, kBadMenu}}},
      {"bad count",
       "01",
       0,
       {},
       true,
       PurchaseOutcome::kBadCount,
       {{Role::kRefusal, kBadCount}}},
      {"refused", "02", 5, refusing, true, PurchaseOutcome::kPrepaymentRefused,
       then({{Role::kRefusal, kBadMenu}})},
      {"unreachable", "02", 5, unreachable, true,
       PurchaseOutcome::kPrepaymentFailed, then({{Role::kRefusal, kBadMenu}})},
      {"answered for another item", "02", 5, otherItem, true,
       PurchaseOutcome::kPrepaymentFailed, then({{Role::kRefusal, kBadMenu}})},
      {"not listed here",
       "02",
       5,
       offering(5),
       false,
       PurchaseOutcome::kNotListed,
       {{Role::kNotHere, kNotHere},
        {Role::kAvailableAt, kAt34},
        {Role::kNoPrice, "음료 가격 총 0원 ( 5개 0원 * 5)"},
        {Role::kRefusal, kBadMenu}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new link, machine and screen for each case, since a sale in one would change the stock and
    // sales that the next one checks.
    FakePeerLink link;
    const auto dvm = machineOne(&link, c.two, c.listsCider);
    RecordingScreen screen;
    const PurchaseEnd end =
        purchase(*dvm, c.code, c.count, screen, EventSource::kConsole);
    EXPECT_EQ(end.outcome, c.outcome);
    // Stops the test on a different length, as the loop below indexes both lists by the same i.
    ASSERT_EQ(screen.lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(screen.lines[i].role, c.lines[i].role) << i;
      EXPECT_EQ(screen.lines[i].text, c.lines[i].text) << i;
    }
    // A refused entry ends before the query. Past that check exactly one query is expected, even
    // when this machine can sell from its own stock.
    const bool entered = c.outcome != PurchaseOutcome::kBadMenu &&
                         c.outcome != PurchaseOutcome::kBadCount;
    EXPECT_EQ(screen.queries, entered ? 1 : 0);
    // Only the local sale changes anything: 10 - 2 leaves 8 units and one recorded sale. Failed
    // prepayments must leave no trace in either.
    EXPECT_EQ(dvm->unitsOf("01"),
              c.outcome == PurchaseOutcome::kSoldHere ? 8 : 10);
    EXPECT_EQ(dvm->salesSnapshot().size(),
              c.outcome == PurchaseOutcome::kSoldHere ? 1u : 0u);
  }
}

TEST(PurchaseTest, PrepaidPurchaseShowsTheCodeAndWhereToCollect) {
  FakePeerLink link;
  const auto dvm = machineOne(&link, offering(5));
  RecordingScreen screen;
  const PurchaseEnd end = purchase(*dvm, "02", 5, screen, EventSource::kKiosk);
  ASSERT_EQ(end.outcome, PurchaseOutcome::kPrepaid);
  ASSERT_EQ(end.order.code.size(), 5u);
  EXPECT_EQ(end.order.location.getX(), 3);
  // Three lead-in lines, then paid, code, where to collect and back to main; the checks start at
  // index 3.
  ASSERT_EQ(screen.lines.size(), 7u);
  EXPECT_EQ(screen.lines[3].role, Role::kPaid);
  EXPECT_EQ(screen.lines[4].role, Role::kCode);
  EXPECT_EQ(screen.lines[4].text, "인증코드: " + end.order.code);
  EXPECT_EQ(screen.lines[5].role, Role::kCollectAt);
  EXPECT_EQ(screen.lines[5].text,
            "(3, 4) 위치의 자판기에서 인증코드를 입력하면 음료를 받을 수 "
            "있습니다.");
  EXPECT_EQ(screen.lines[6].role, Role::kBackToMain);
  EXPECT_EQ(screen.orders, 1);
  const std::vector<FakePeerLink::Asked> asked = link.asked();
  // The stock query comes first and the prepayment second, and the latter must carry the very code
  // shown to the customer, or it could not be redeemed there.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].certCode, end.order.code);
}

// A code word is asked around while it fits a request to another machine;
// one byte longer, or a few thousand bytes, is refused as a bad menu entry
// and asked of no machine.
TEST(PurchaseTest, CodeWordLongerThanARequestHoldsIsAskedOfNoMachine) {
  // Exactly kMaxItemCodeBytes long. The leading "01" reads as menu number 1, so the length alone
  // decides between this word and the one a byte longer.
  const std::string atTheRoom = "01" + std::string(kMaxItemCodeBytes - 2, 'x');
  struct Case {
    std::string code;
    PurchaseOutcome outcome;
  };
  // "01;x" is short and starts with a valid number, but is refused for the ';', which separates
  // pairs in a peer message.
  const std::vector<Case> cases = {
      {atTheRoom, PurchaseOutcome::kOutOfStock},
      {atTheRoom + "x", PurchaseOutcome::kBadMenu},
      {"01" + std::string(3000, 'x'), PurchaseOutcome::kBadMenu},
      {"01;x", PurchaseOutcome::kBadMenu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.size());
    FakePeerLink link;
    const auto dvm = machineOne(&link, {});
    RecordingScreen screen;
    EXPECT_EQ(purchase(*dvm, c.code, 3, screen, EventSource::kConsole).outcome,
              c.outcome);
    const std::vector<FakePeerLink::Asked> asked = link.asked();
    if (c.outcome == PurchaseOutcome::kBadMenu) {
      EXPECT_TRUE(asked.empty());
    } else {
      // One request only: machine 2 offers nothing, so no prepayment follows the query. The code
      // word must arrive whole, not cut.
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].itemCode, c.code);
    }
  }
}

}  // namespace

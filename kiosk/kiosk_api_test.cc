/*
 * Calls KioskApi directly with JSON, against a real DVM whose link to other machines is a scripted
 * fake, and checks the replies together with the stock, sales and events left behind. Tests
 * declare the link first, then the machine, then the API: each points at the one before, and
 * reverse destruction keeps those pointers valid. Expected texts are written out in full rather
 * than taken from the shared constants, so a change of wording shows up here.
 */
#include "kiosk/kiosk_api.h"

#include <gtest/gtest.h>

#include <future>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fake_peer_link.h"

namespace {

using nlohmann::json;

const Item kCola("01", "콜라", 1500);
const Item kCider("02", "사이다", 1400);

// Machine 1 at (1, 2) with `colaUnits` of 01 and 10 of 02, knowing machine
// 2 at (3, 4), at the main gate, through `link`.
std::unique_ptr<DVM> machine(PeerLink* link, int colaUnits = 10) {
  // The sales list starts empty, so a sale found in salesSnapshot() later was made by the test
  // itself. Of the links only the peer link is set.
  return std::make_unique<DVM>(
      1, Location(1, 2), std::map<Item, int>{{kCola, colaUnits}, {kCider, 10}},
      std::list<Item>{kCola, kCider}, std::list<Sale>{},
      std::list<OtherDVM>{
          OtherDVM(2, Location(3, 4), "127.0.0.1", 9000, 3000, "정문 앞")},
      MachineLinks{nullptr, link, nullptr, nullptr});
}

// Scripts how many units the other machine offers and leaves the rest at its defaults; tests of
// failed prepayments change those fields on the result.
FakePeerLink::Script offering(int units) {
  FakePeerLink::Script script;
  script.offered = units;
  return script;
}

std::vector<std::string> linesOf(const KioskReply& reply) {
  // at() throws when the reply has no "lines", as with the busy and in-progress replies, so use
  // this only on outcomes that carry text.
  return reply.body.at("lines").get<std::vector<std::string>>();
}

// With 0 units of 01 and 10 of 02, both drinks must be listed and only "available" may differ.
TEST(KioskApiTest, CatalogueListsTheDrinksWithTheConsoleWords) {
  FakePeerLink link;
  const auto dvm = machine(&link, 0);
  KioskApi api(dvm.get(), KioskSettings{45, 2500});

  const KioskReply reply = api.catalogue();
  EXPECT_EQ(reply.status, 200);
  const json& items = reply.body.at("items");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("label"), "콜라 (01)");
  EXPECT_EQ(items[0].at("price"), 1500);
  EXPECT_EQ(items[0].at("available"), false);
  EXPECT_EQ(items[1].at("label"), "사이다 (02)");
  EXPECT_EQ(items[1].at("available"), true);
  const json& texts = reply.body.at("texts");
  EXPECT_EQ(texts.at("greeting"), "안녕하세요, Mirel DVM 입니다.");
  EXPECT_EQ(texts.at("menuBuy"), "음료 구매하기");
  EXPECT_EQ(texts.at("menuPickup"), "선결제 한 음료 받아 가기");
  EXPECT_EQ(texts.at("enterCode"), "선결제 인증코드를 입력해주세요.");
  EXPECT_EQ(reply.body.at("idleSeconds"), 45);
  // Two exchanges of 2500 ms make 5000 ms; adding 999 before dividing by 1000 rounds up only a
  // started second, so this stays 5.
  EXPECT_EQ(reply.body.at("waitSeconds"), 5);
  EXPECT_EQ(reply.body.at("boot").get<std::string>().size(), 16u);
}

TEST(KioskApiTest, PurchaseChecksTheFieldsAsTheConsoleDoes) {
  const char kBadMenu[] = "메뉴를 잘못 입력하셨습니다. 다시 입력해주세요.";
  const char kBadCount[] = "수량을 잘못 입력하셨습니다. 다시 입력해주세요.";
  struct Case {
    json request;
    const char* outcome;
    std::vector<std::string> lines;
  };
  // Code 99 with count 0 gives bad_menu, which shows that the code is judged before the count. "
  // 01" and the number 1 are emptied while the request is read, whereas "01;x" gets through and is
  // refused by the purchase checks. Likewise 1 << 40 does not fit an int and is read as 0, while
  // 2000000 fits and is refused later. Code 20 is a valid choice that this machine does not stock,
  // unlike 21.
  const std::vector<Case> cases = {
      {{{"code", "01"}, {"count", 2}},
       "sold_here",
       {"음료 가격 총 3000원 (콜라 (01) 2개 1500원 * 2)",
        "결제가 완료되었습니다.", "메인 화면으로 돌아갑니다."}},
      {{{"code", "21"}, {"count", 5}}, "bad_menu", {kBadMenu}},
      {{{"code", "abc"}, {"count", 1}}, "bad_menu", {kBadMenu}},
      {{{"code", "99"}, {"count", 0}}, "bad_menu", {kBadMenu}},
      {{{"code", 1}, {"count", 1}}, "bad_menu", {kBadMenu}},
      {{{"code", " 01"}, {"count", 1}}, "bad_menu", {kBadMenu}},
      {{{"code", "01;x"}, {"count", 1}}, "bad_menu", {kBadMenu}},
      {{{"count", 1}}, "bad_menu", {kBadMenu}},
      {{{"code", "02"}, {"count", 0}}, "bad_count", {kBadCount}},
      {{{"code", "02"}, {"count", -1}}, "bad_count", {kBadCount}},
      {{{"code", "02"}, {"count", "2"}}, "bad_count", {kBadCount}},
      {{{"code", "02"}, {"count", 1.5}}, "bad_count", {kBadCount}},
      {{{"code", "02"}, {"count", 1LL << 40}}, "bad_count", {kBadCount}},
      {{{"code", "02"}, {"count", 2000000}}, "bad_count", {kBadCount}},
      {{{"code", "20"}, {"count", 1}},
       "out_of_stock",
       {"요청하신 음료(20)는 현재 재고가 없습니다.",
        "메인 화면으로 돌아갑니다."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    // Each case gets a fresh machine, so the one sale in the table cannot shift the stock the
    // other cases expect.
    FakePeerLink link;
    const auto dvm = machine(&link);
    KioskApi api(dvm.get(), KioskSettings{});
    const KioskReply reply = api.purchase(c.request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.at("outcome"), c.outcome);
    EXPECT_EQ(linesOf(reply), c.lines);
    const bool sold = std::string(c.outcome) == "sold_here";
    // The sale takes 2 of the 10 units; a refused request must leave both the stock and the sales
    // untouched.
    EXPECT_EQ(dvm->unitsOf("01"), sold ? 8 : 10);
    EXPECT_EQ(dvm->salesSnapshot().size(), sold ? 1u : 0u);
  }
}

TEST(KioskApiTest, ShortHereIsPrepaidAtTheOtherMachineWithItsCode) {
  FakePeerLink link;
  // This machine holds 10 units of 01, so asking for 11 cannot be served here, and the other
  // machine offers exactly enough.
  link.script(2, offering(11));
  const auto dvm = machine(&link);
  KioskApi api(dvm.get(), KioskSettings{});

  const KioskReply reply = api.purchase({{"code", "01"}, {"count", 11}});
  ASSERT_EQ(reply.body.at("outcome"), "prepaid");
  const std::string code = reply.body.at("code");
  EXPECT_EQ(code.size(), 5u);
  EXPECT_EQ(reply.body.at("x"), 3);
  EXPECT_EQ(reply.body.at("y"), 4);
  EXPECT_EQ(reply.body.at("place"), "정문 앞");
  EXPECT_EQ(reply.body.at("where"), "(3, 4) 위치 · 정문 앞");
  EXPECT_EQ(linesOf(reply),
            (std::vector<std::string>{
                "현재 해당 자판기에서 구매가 불가합니다.",
                "(3, 4) 위치의 자판기에서 구매가 가능합니다.",
                "음료 가격 총 16500원 (콜라 (01) 11개 1500원 * 11)",
                "결제가 완료되었습니다.", "인증코드: " + code,
                "(3, 4) 위치의 자판기에서 인증코드를 입력하면 음료를 받을 수 "
                "있습니다.",
                "메인 화면으로 돌아갑니다."}));
  EXPECT_FALSE(reply.body.at("qr").empty());
  // The drinks come out of the other machine, so the stock here stays at 10 although the sale is
  // recorded here.
  EXPECT_EQ(dvm->unitsOf("01"), 10);
  ASSERT_EQ(dvm->salesSnapshot().size(), 1u);
  const std::vector<FakePeerLink::Asked> asked = link.asked();
  // One stock question, then one prepayment. The prepayment must carry the code shown to the
  // customer, or the pick-up there would not find it.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[1].prepayment);
  EXPECT_EQ(asked[1].certCode, code);
}

// A prepayment the other machine refused, or one whose exchange failed, is
// told apart from a bad entry by its outcome; the lines stay the console's.
// A prepayment the other machine refused, or that failed on the way, is
// told in the page's words: what happened, that nothing was paid and what
// to do; no price as if due and no blame on the customer's entry.
TEST(KioskApiTest, FailedPrepaymentSaysNothingWasPaid) {
  // Both machines offer enough units, so the purchase gets as far as the prepayment: the first
  // answers it with a refusal, the second does not answer it.
  FakePeerLink::Script refusing = offering(11);
  refusing.accepts = false;
  FakePeerLink::Script silent = offering(11);
  silent.prepayStatus = ExchangeStatus::kSilent;
  struct Case {
    FakePeerLink::Script script;
    const char* outcome;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {refusing,
       "prepayment_refused",
       {"다른 자판기가 선결제를 받지 않았습니다.", "결제되지 않았습니다.",
        "수량을 줄이거나 다른 음료를 골라 다시 시도해 주세요."}},
      {silent,
       "prepayment_failed",
       {"다른 자판기와 연결되지 않아 선결제를 하지 못했습니다.",
        "결제되지 않았습니다.", "잠시 후 다시 시도해 주세요."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    FakePeerLink link;
    link.script(2, c.script);
    const auto dvm = machine(&link);
    KioskApi api(dvm.get(), KioskSettings{});

    const KioskReply reply = api.purchase({{"code", "01"}, {"count", 11}});
    EXPECT_EQ(reply.body.at("outcome"), c.outcome);
    EXPECT_EQ(linesOf(reply), c.lines);
    // A code in the reply would send the customer to a machine that holds nothing for them.
    EXPECT_EQ(reply.body.count("code"), 0u);
    EXPECT_TRUE(dvm->salesSnapshot().empty());
  }
}

// A page that lost its answer asks how the attempt ended: the answer it
// had, or that this node never finished it; asking buys nothing.
TEST(KioskApiTest, AttemptIsToldWithoutBuying) {
  FakePeerLink link;
  const auto dvm = machine(&link);
  KioskApi api(dvm.get(), KioskSettings{});
  const json unknown = api.attempt({{"attempt", "a1"}}).body;
  EXPECT_EQ(unknown.at("outcome"), "attempt_unknown");
  EXPECT_EQ(unknown.at("lines")[1], "결제되지 않았습니다.");

  const KioskReply bought =
      api.purchase({{"code", "02"}, {"count", 2}, {"attempt", "a1"}});
  ASSERT_EQ(bought.body.at("outcome"), "sold_here");
  // Asked twice to show that telling the answer does not use it up.
  for (int i = 0; i < 2; ++i) {
    const json told = api.attempt({{"attempt", "a1"}}).body;
    EXPECT_EQ(told.at("outcome"), "sold_here");
    EXPECT_EQ(told.at("lines"), bought.body.at("lines"));
    EXPECT_EQ(told.at("repeated"), true);
  }
  // 10 less the 2 bought once: neither question bought again.
  EXPECT_EQ(dvm->unitsOf("02"), 8);
  EXPECT_EQ(api.attempt({{"attempt", "other"}}).body.at("outcome"),
            "attempt_unknown");
}

// The request is sent twice unchanged, as a page does when it retries after losing the answer.
TEST(KioskApiTest, RepeatedAttemptIsAnsweredWithoutBuyingTwice) {
  FakePeerLink link;
  const auto dvm = machine(&link);
  KioskApi api(dvm.get(), KioskSettings{});
  const json request = {{"code", "02"}, {"count", 3}, {"attempt", "tap-1"}};

  const KioskReply first = api.purchase(request);
  const KioskReply second = api.purchase(request);
  EXPECT_EQ(first.body.at("outcome"), "sold_here");
  EXPECT_EQ(second.body.at("lines"), first.body.at("lines"));
  EXPECT_EQ(second.body.at("repeated"), true);
  // 10 - 3 = 7; a second purchase would have left 4.
  EXPECT_EQ(dvm->unitsOf("02"), 7);

  // A new attempt is a new purchase.
  api.purchase({{"code", "02"}, {"count", 3}, {"attempt", "tap-2"}});
  EXPECT_EQ(dvm->unitsOf("02"), 4);
}

// Holds every stock question until released.
class HeldLink : public FakePeerLink {
 public:
  // Runs on the thread that is buying: it reports that the question was reached, then blocks
  // there. A promise can be set only once, so one HeldLink serves a single stock question; a
  // second would throw.
  std::unique_ptr<StockRound> startStockRound(const CheckStockRequest& request,
                                              int ownDvmId) override {
    asking.set_value();
    // The test must assign released before any purchase starts, since waiting on an empty
    // shared_future is undefined.
    released.wait();
    return FakePeerLink::startStockRound(request, ownDvmId);
  }
  std::promise<void> asking;
  std::shared_future<void> released;
};

TEST(KioskApiTest, PurchaseWhileAnotherRunsIsRefusedAsBusy) {
  HeldLink link;
  std::promise<void> release;
  link.released = release.get_future().share();
  // With no 01 here, the first purchase has to ask the other machines and so gets held. Drink 02
  // is in stock, so buying it never reaches the link.
  const auto dvm = machine(&link, 0);
  KioskApi api(dvm.get(), KioskSettings{});

  std::thread first([&api] {
    const KioskReply reply = api.purchase({{"code", "01"}, {"count", 1}});
    EXPECT_EQ(reply.body.at("outcome"), "out_of_stock");
  });
  // Waits until the first purchase surely holds the slot; without this the second could get there
  // first and be sold.
  link.asking.get_future().wait();
  const KioskReply second = api.purchase({{"code", "02"}, {"count", 1}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body.at("outcome"), "busy");
  // Must come before join(), as the first thread cannot end until the link is released.
  release.set_value();
  first.join();
  EXPECT_EQ(dvm->unitsOf("02"), 10);
  // The slot is free again once the first purchase has ended, even though that one sold nothing.
  EXPECT_EQ(api.purchase({{"code", "02"}, {"count", 1}}).body.at("outcome"),
            "sold_here");
}

TEST(KioskApiTest, PickupHandsOutOnceAndNamesEachFailure) {
  FakePeerLink link;
  const auto dvm = machine(&link);
  // Puts a prepaid order of 2 units of 01 under the code aB3dE, as if another machine had sent it.
  ASSERT_TRUE(dvm->acceptFromOther("01", 2, "aB3dE", 2).ok());
  KioskApi api(dvm.get(), KioskSettings{});
  const char kWrongCode[] =
      "인증코드를 잘못 입력하셨습니다. 다시 입력해주세요.";
  const char kNone[] = "이 자판기에서 선결제한 음료가 없습니다.";
  struct Case {
    json request;
    const char* outcome;
    std::vector<std::string> lines;
  };
  // The order matters because the cases share one machine: aB3dE is handed out once and the same
  // code then finds nothing. The first five have no code of the right form (4 characters, 6
  // characters, a "#", a number, none at all), while zzzzz is well formed but unknown, hence the
  // different outcome.
  const std::vector<Case> cases = {
      {{{"code", "aB3d"}}, "wrong_code", {kWrongCode}},
      {{{"code", "aB3dEf"}}, "wrong_code", {kWrongCode}},
      {{{"code", "aB#dE"}}, "wrong_code", {kWrongCode}},
      {{{"code", 12345}}, "wrong_code", {kWrongCode}},
      {json::object(), "wrong_code", {kWrongCode}},
      {{{"code", "zzzzz"}}, "no_prepaid", {kNone}},
      {{{"code", "aB3dE"}},
       "handed_out",
       {"선결제 한 음료가 제공되었습니다.", "콜라 (01) 2개를 받으세요.",
        "메인 화면으로 돌아갑니다."}},
      {{{"code", "aB3dE"}}, "no_prepaid", {kNone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    // Every case is sent for the same client, which is what guesses_ goes by, so cases added here
    // share its history of wrong codes.
    const KioskReply reply = api.pickup(c.request, "127.0.0.1");
    EXPECT_EQ(reply.body.at("outcome"), c.outcome);
    EXPECT_EQ(linesOf(reply), c.lines);
  }
  EXPECT_TRUE(dvm->heldCodes().empty());
}

// What a customer does at the kiosk is told as the kiosk's, not the
// console's: a sale here, a prepayment elsewhere and a pick-up.
TEST(KioskApiTest, EventsNameTheKioskAsTheirSource) {
  // Keeps the events in the order they arrive. It is declared before the machine, which holds a
  // pointer to it.
  struct Recorder : EventListener {
    void onEvent(const Event& event) override { events.push_back(event); }
    std::vector<Event> events;
  } recorder;
  FakePeerLink link;
  link.script(2, offering(20));
  // Built by hand because machine() passes no event listener.
  const auto dvm = std::make_unique<DVM>(
      1, Location(1, 2), std::map<Item, int>{{kCola, 10}, {kCider, 10}},
      std::list<Item>{kCola, kCider}, std::list<Sale>{},
      std::list<OtherDVM>{OtherDVM(2, Location(3, 4))},
      MachineLinks{nullptr, &link, &recorder, nullptr});
  ASSERT_TRUE(dvm->acceptFromOther("01", 2, "aB3dE", 2).ok());
  KioskApi api(dvm.get(), KioskSettings{});
  ASSERT_EQ(api.purchase({{"code", "02"}, {"count", 1}}).body.at("outcome"),
            "sold_here");
  // After the sale of 1, 9 units of 02 are left, so 15 must come from the other machine, which
  // offers 20.
  ASSERT_EQ(api.purchase({{"code", "02"}, {"count", 15}}).body.at("outcome"),
            "prepaid");
  ASSERT_EQ(api.pickup({{"code", "aB3dE"}}, "127.0.0.1").body.at("outcome"),
            "handed_out");

  std::vector<std::pair<EventKind, EventSource>> seen;
  for (const Event& event : recorder.events) {
    // Peer exchanges are left out so that the expected list holds only the business events,
    // however many messages were needed.
    if (event.kind != EventKind::kPeerExchange) {
      seen.emplace_back(event.kind, event.source);
    }
  }
  // The order planted by acceptFromOther counts as a peer's; the three steps made through the API
  // must name the kiosk.
  EXPECT_EQ(seen, (std::vector<std::pair<EventKind, EventSource>>{
                      {EventKind::kPrepaymentReceived, EventSource::kPeer},
                      {EventKind::kSale, EventSource::kKiosk},
                      {EventKind::kPrepaymentAsked, EventSource::kKiosk},
                      {EventKind::kRedemption, EventSource::kKiosk}}));
}

}  // namespace

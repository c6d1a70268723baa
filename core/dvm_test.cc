/*
 * Exercises a DVM through its public operations, with state kept in memory and no link to another
 * machine. Many tests act on a small machine with known units, then read unitsOf() and
 * salesSnapshot() to see that stock and sales changed together or not at all. The throwing
 * wrappers are checked by their message text, which tells apart the reasons for a refusal and so
 * shows which check runs first. The concurrency tests share one machine between threads and
 * compare totals after the threads are joined. The held-code tests run on a TestClock that they
 * move by hand, and some build a second machine on the store an earlier one wrote to.
 */
#include "core/dvm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/test_clock.h"

namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The prices are the base of the totals expected below, such as 3 x 1500 = 4500 and 2 x 1400 =
// 2800. Changing a price, name or code here means changing those literals too.
const Item kCola("01", "콜라", 1500);
const Item kCider("02", "사이다", 1400);

// Leaves the request's own item blank on purpose: the sales recorded from it are expected to carry
// a name and price, which must then come from the machine's stock entry.
SaleRequest requestFor(const std::string& code, int units) {
  return SaleRequest{code, units, Item("", "", 0)};
}

// The what() text of the std::runtime_error that `action` throws, or a
// marker when it throws nothing.
template <typename Action>
std::string runtimeErrorOf(Action action) {
  // DVMNotFoundException is itself a std::runtime_error, so its handler has to come first; the
  // other way round the prefix would be lost and the two kinds could not be told apart. An
  // exception of another type is not caught and fails the calling test.
  try {
    action();
  } catch (const DVMNotFoundException& e) {
    return std::string("DVMNotFoundException: ") + e.what();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // Matches none of the expected messages, so an action that wrongly succeeds fails the comparison
  // instead of passing unnoticed.
  return "<nothing thrown>";
}

// Adds the comparison as 0 or 1 per sale; an ordinary sale has a null prepayment. Counts codes
// received here as well as orders placed at other machines.
int prepaidCount(const std::list<Sale>& sales) {
  int count = 0;
  for (const Sale& sale : sales) count += sale.getPrepayment() != nullptr;
  return count;
}

// Machine 1 at (1, 2) with 10 units of each catalogue item; machines 2 at
// (3, 4) and 3 at (5, 6) are listed but cannot be reached (no peer link).
class DvmTest : public testing::Test {
 protected:
  DvmTest()
      : dvm(1, Location(1, 2), {{kCola, 10}, {kCider, 10}}, {kCola, kCider}, {},
            others()) {}

  // Called while `dvm` is still being initialised, so it must not read a data member of the
  // fixture.
  std::list<OtherDVM> others() const {
    return {OtherDVM(2, Location(3, 4)), OtherDVM(3, Location(5, 6))};
  }

  // Holds only for a test whose operations were all meant to fail: it compares with the starting
  // 10 and 10 units and an empty sales record.
  void expectUntouched() const {
    EXPECT_EQ(dvm.unitsOf("01"), 10);
    EXPECT_EQ(dvm.unitsOf("02"), 10);
    EXPECT_TRUE(dvm.salesSnapshot().empty());
  }

  DVM dvm;
};

// The arguments are named variables so that they can be altered after construction; a machine that
// kept references to them would show the changes.
TEST_F(DvmTest, HoldsCopiesOfWhatItWasBuiltFrom) {
  std::map<Item, int> stocks = {{kCola, 10}};
  std::list<Item> items = {kCola};
  std::list<Sale> sales = {Sale::createStandaloneSale({"01", 1, kCola})};
  std::list<OtherDVM> otherDvms = others();
  DVM built(4, Location(-1, 7), stocks, items, sales, otherDvms);

  stocks.begin()->second = 0;
  stocks[kCider] = 3;
  items.push_back(kCider);
  sales.clear();
  otherDvms.clear();

  EXPECT_EQ(built.getDvmId(), 4);
  EXPECT_EQ(built.getLocation().getX(), -1);
  EXPECT_EQ(built.getLocation().getY(), 7);
  EXPECT_EQ(built.unitsOf("01"), 10);
  // Not stocked is an empty optional, which is different from an entry with 0 units. The cider
  // added to the caller's map after construction must not appear.
  EXPECT_FALSE(built.unitsOf("02").has_value());
  EXPECT_EQ(built.queryItems(), "콜라 (01)\n");
  EXPECT_EQ(built.salesSnapshot().size(), 1u);
  ASSERT_EQ(built.getOtherDvms().size(), 2u);
  EXPECT_EQ(built.getOtherDvms().front().getDvmId(), 2);
  EXPECT_EQ(built.getOtherDvms().back().getDvmId(), 3);
}

TEST_F(DvmTest, FindItemReturnsStockedItemWithNameAndPrice) {
  const Item found = dvm.findItem("01");
  EXPECT_EQ(found.code, "01");
  EXPECT_EQ(found.name, "콜라");
  EXPECT_EQ(found.price, 1500);
  EXPECT_EQ(dvm.findItem("02").name, "사이다");
}

// Codes match as whole strings, not as numbers or prefixes: "1", "001" and "01 " with a trailing
// space are all different from "01".
TEST_F(DvmTest, FindItemOfUnstockedCodeThrowsItemNotFound) {
  for (const char* code : {"03", "1", "2", "", "01 ", "001", "콜라"}) {
    EXPECT_EQ(runtimeErrorOf([&] { dvm.findItem(code); }), "Item not found")
        << code;
  }
  expectUntouched();
}

// Stock and catalogue are set up to disagree: cider is stocked but not listed, cola and the third
// item are listed but not stocked. Only the stocked one is found.
TEST(DvmLookupTest, FindItemReadsStockNotCatalogue) {
  const Item listedOnly("05", "물", 800);
  DVM dvm(1, Location(0, 0), {{kCider, 1}}, {kCola, listedOnly}, {}, {});
  EXPECT_EQ(dvm.findItem("02").name, "사이다");
  EXPECT_EQ(runtimeErrorOf([&] { dvm.findItem("05"); }), "Item not found");
  EXPECT_EQ(runtimeErrorOf([&] { dvm.findItem("01"); }), "Item not found");
}

// Selling the last unit leaves the entry in the map at 0, so the item stays known and a further
// request is short, not unknown. The lookups use an Item with no name and a price of 0, which
// works because the map's keys are matched by code.
TEST_F(DvmTest, DecreaseStockMayTakeEveryUnit) {
  dvm.decreaseStock("01", 10);
  EXPECT_EQ(dvm.unitsOf("01"), 0);
  const auto stocks = dvm.stockSnapshot();
  ASSERT_EQ(stocks.count(Item("01", "", 0)), 1u);
  EXPECT_EQ(stocks.at(Item("01", "", 0)), 0);
  EXPECT_EQ(runtimeErrorOf([&] { dvm.decreaseStock("01", 1); }),
            "Insufficient stock");
  EXPECT_EQ(dvm.unitsOf("01"), 0);
  EXPECT_EQ(dvm.unitsOf("02"), 10);
}

// This wrapper reports an unstocked code as short too, unlike requestOrder(), which says "Item not
// found". The decrease at the end shows that refused calls leave the machine usable.
TEST_F(DvmTest, DecreaseStockBeyondUnitsOrOfUnstockedCodeChangesNothing) {
  EXPECT_EQ(runtimeErrorOf([&] { dvm.decreaseStock("01", 11); }),
            "Insufficient stock");
  EXPECT_EQ(runtimeErrorOf([&] { dvm.decreaseStock("03", 1); }),
            "Insufficient stock");
  EXPECT_EQ(runtimeErrorOf([&] { dvm.decreaseStock("1", 1); }),
            "Insufficient stock");
  expectUntouched();
  EXPECT_EQ(dvm.stockSnapshot().size(), 2u);
  dvm.decreaseStock("02", 3);
  EXPECT_EQ(dvm.unitsOf("02"), 7);
  EXPECT_EQ(dvm.unitsOf("01"), 10);
}

// The list alone decides what is printed and in which order: cider comes first although its code
// is higher, and appears without being stocked. With an empty catalogue, 5 units in stock print
// nothing.
TEST(DvmCatalogueTest, QueryItemsListsCatalogueInListOrder) {
  DVM listed(1, Location(1, 2), {{kCola, 0}}, {kCider, kCola}, {}, {});
  EXPECT_EQ(listed.queryItems(), "사이다 (02)\n콜라 (01)\n");
  DVM empty(1, Location(1, 2), {{kCola, 5}}, {}, {}, {});
  EXPECT_EQ(empty.queryItems(), "");
}

TEST_F(DvmTest, QueryItemsOfStartUpCatalogue) {
  EXPECT_EQ(dvm.queryItems(), "콜라 (01)\n사이다 (02)\n");
}

// One purchase of cola from 10 units: `left` is 10 - units and `total` is units x 1500, so 3 units
// leave 7 and cost 4500.
struct OrderHereCase {
  int units;
  int left;
  int total;
};

TEST_F(DvmTest, RequestOrderHereTakesUnitsAndRecordsOrdinarySale) {
  const OrderHereCase cases[] = {{3, 7, 4500}, {10, 0, 15000}};
  for (const OrderHereCase& c : cases) {
    SCOPED_TRACE(c.units);
    // A new machine for each case, as the expectations assume 10 units at the start and exactly
    // one sale at the end.
    DVM machine(1, Location(1, 2), {{kCola, 10}, {kCider, 10}}, {kCola, kCider},
                {}, {});
    machine.requestOrder(requestFor("01", c.units));
    EXPECT_EQ(machine.unitsOf("01"), c.left);
    EXPECT_EQ(machine.unitsOf("02"), 10);
    EXPECT_EQ(machine.stockSnapshot().size(), 2u);
    const std::list<Sale> sales = machine.salesSnapshot();
    ASSERT_EQ(sales.size(), 1u);
    const Sale& sale = sales.front();
    EXPECT_EQ(sale.getItem().code, "01");
    EXPECT_EQ(sale.getItem().name, "콜라");
    EXPECT_EQ(sale.getItem().price, 1500);
    EXPECT_EQ(sale.getItemNum(), c.units);
    EXPECT_EQ(sale.getTotalPrice(), c.total);
    EXPECT_EQ(sale.getPrepayment(), nullptr);
  }
}

TEST_F(DvmTest, RequestOrderHereAppendsInOrder) {
  dvm.requestOrder(requestFor("01", 1));
  dvm.requestOrder(requestFor("02", 2));
  const std::list<Sale> sales = dvm.salesSnapshot();
  ASSERT_EQ(sales.size(), 2u);
  EXPECT_EQ(sales.front().getItem().code, "01");
  EXPECT_EQ(sales.back().getItem().code, "02");
  EXPECT_EQ(sales.back().getTotalPrice(), 2800);
  EXPECT_EQ(dvm.unitsOf("02"), 8);
}

// Each refusal must come before the stock or the sales record is touched, since requestOrder()
// reports it by throwing and the caller has nothing to undo.
TEST_F(DvmTest, RequestOrderHereFailuresChangeNothing) {
  EXPECT_EQ(runtimeErrorOf([&] { dvm.requestOrder(requestFor("01", 11)); }),
            "Insufficient stock");
  for (const char* code : {"1", "03"}) {
    EXPECT_EQ(runtimeErrorOf([&] { dvm.requestOrder(requestFor(code, 1)); }),
              "Item not found")
        << code;
  }
  // Both reasons apply here, an unknown code and more units than any entry holds. The message
  // shows that the item is looked up before the count is compared.
  EXPECT_EQ(runtimeErrorOf([&] { dvm.requestOrder(requestFor("03", 99)); }),
            "Item not found");
  // A count whose total would overflow is refused before any sale is built.
  EXPECT_EQ(
      runtimeErrorOf([&] { dvm.requestOrder(requestFor("01", INT_MAX)); }),
      "Insufficient stock");
  expectUntouched();
}

TEST_F(DvmTest, PrepaidOrderForUnlistedMachineThrowsAndRecordsNothing) {
  try {
    // Asks for 20 units with only 10 on hand here, yet the complaint is about the machine: a
    // prepaid order is filled from the other machine's stock, so the local count does not matter.
    dvm.requestOrder(7, requestFor("01", 20));
    FAIL() << "no exception";
  } catch (const DVMNotFoundException& e) {
    EXPECT_STREQ(e.what(), "DVM not found with ID: 7");
  }
  // The machine's own number is not in its list of others, so it cannot place a prepaid order with
  // itself.
  EXPECT_EQ(runtimeErrorOf([&] { dvm.requestOrder(1, requestFor("01", 1)); }),
            "DVMNotFoundException: DVM not found with ID: 1");
  expectUntouched();
}

// Target 7 is not listed, and still the item is what gets reported: the item check comes before
// the machine check. Swapping them would change the message for that case.
TEST_F(DvmTest, PrepaidOrderOfUnstockedItemThrowsItemNotFound) {
  for (int target : {2, 3, 7}) {
    EXPECT_EQ(
        runtimeErrorOf([&] { dvm.requestOrder(target, requestFor("03", 1)); }),
        "Item not found")
        << target;
  }
  EXPECT_EQ(runtimeErrorOf([&] { dvm.requestOrder(2, requestFor("1", 1)); }),
            "Item not found");
  expectUntouched();
}

// Units leave stock when the booking is made, not when the drinks are handed out: 10 - 2 = 8 after
// saving, and still 8 after redeeming. The sale stays in the record and only its code turns to
// used.
TEST_F(DvmTest, SavedSaleFromOtherIsRedeemedOnceCaseSensitively) {
  dvm.saveSaleFromOther("01", 2, "Ab3x9");
  EXPECT_EQ(dvm.unitsOf("01"), 8);
  {
    const std::list<Sale> sales = dvm.salesSnapshot();
    ASSERT_EQ(sales.size(), 1u);
    const Sale& sale = sales.front();
    EXPECT_EQ(sale.getItem().name, "콜라");
    EXPECT_EQ(sale.getItemNum(), 2);
    EXPECT_EQ(sale.getTotalPrice(), 3000);
    ASSERT_NE(sale.getPrepayment(), nullptr);
    // A machine number of 0 is what a sale received from another machine carries; an order placed
    // at another machine carries that machine's number instead.
    EXPECT_EQ(sale.getPrepayment()->getDvmId(), 0);
    EXPECT_EQ(codeText(sale.getPrepayment()->getCertificationCode()), "Ab3x9");
  }
  // Near misses in case, length and trailing space, and the empty string. They run before the real
  // code, so they also show that a failed attempt does not use it up.
  for (const char* wrong : {"ab3x9", "AB3X9", "Ab3x", "Ab3x9 ", ""}) {
    EXPECT_FALSE(dvm.processPrepaidItem(wrong)) << wrong;
  }
  EXPECT_TRUE(dvm.processPrepaidItem("Ab3x9"));
  EXPECT_FALSE(dvm.processPrepaidItem("Ab3x9"));
  EXPECT_EQ(dvm.unitsOf("01"), 8);
  // The snapshot is a temporary copy that lives until the end of this statement; a pointer into it
  // must not be kept beyond that.
  EXPECT_TRUE(dvm.salesSnapshot()
                  .front()
                  .getPrepayment()
                  ->getCertificationCode()
                  .isUsed());
}

// The code is opaque text here: the empty one and one containing separator characters are stored
// and matched unchanged. Both bookings take their unit, so 10 becomes 8.
TEST_F(DvmTest, SavedCodeIsKeptAsReceived) {
  dvm.saveSaleFromOther("02", 1, "");
  dvm.saveSaleFromOther("02", 1, "longer;code:text");
  EXPECT_TRUE(dvm.processPrepaidItem("longer;code:text"));
  EXPECT_TRUE(dvm.processPrepaidItem(""));
  EXPECT_EQ(dvm.unitsOf("02"), 8);
}

TEST_F(DvmTest, SaveSaleFromOtherFailuresChangeNothing) {
  EXPECT_EQ(runtimeErrorOf([&] { dvm.saveSaleFromOther("03", 1, "abcde"); }),
            "Item not found");
  EXPECT_EQ(runtimeErrorOf([&] { dvm.saveSaleFromOther("1", 1, "abcde"); }),
            "Item not found");
  EXPECT_EQ(runtimeErrorOf([&] { dvm.saveSaleFromOther("01", 11, "abcde"); }),
            "Insufficient stock");
  EXPECT_EQ(
      runtimeErrorOf([&] { dvm.saveSaleFromOther("01", 1111102, "abcde"); }),
      "Insufficient stock");
  expectUntouched();
  // A refused booking must not leave its code behind, or a customer could collect drinks that were
  // not set aside.
  EXPECT_FALSE(dvm.processPrepaidItem("abcde"));
}

// A code is unique across the whole machine, not per item: the second booking is for the other
// item and is still refused, with that item's 10 units intact. Otherwise one code would stand for
// two orders.
TEST_F(DvmTest, ACodeHeldHereIsNotTakenTwice) {
  dvm.saveSaleFromOther("01", 1, "Dup42");
  EXPECT_EQ(runtimeErrorOf([&] { dvm.saveSaleFromOther("02", 3, "Dup42"); }),
            "Prepayment not available");
  EXPECT_EQ(dvm.salesSnapshot().size(), 1u);
  EXPECT_EQ(dvm.unitsOf("02"), 10);
  EXPECT_TRUE(dvm.processPrepaidItem("Dup42"));
  EXPECT_FALSE(dvm.processPrepaidItem("Dup42"));
}

// Ordinary sales hold no code at all, so even an empty string must not match them.
TEST_F(DvmTest, NothingToRedeemWithoutPrepaidSales) {
  EXPECT_FALSE(dvm.processPrepaidItem("abcde"));
  EXPECT_FALSE(dvm.processPrepaidItem(""));
  dvm.requestOrder(requestFor("01", 1));
  dvm.requestOrder(requestFor("02", 1));
  EXPECT_FALSE(dvm.processPrepaidItem("abcde"));
  EXPECT_FALSE(dvm.processPrepaidItem(""));
  EXPECT_EQ(dvm.salesSnapshot().size(), 2u);
}

// Sales given to the constructor also restore held codes, but only those whose prepayment has
// machine number 0. The others are this machine's own customers' orders, to be collected at
// machines 2 and 3, so their codes hand out nothing here.
TEST(DvmPrepaidTest, RedeemsOnlyCodesReceivedFromOtherMachines) {
  const SaleRequest request{"01", 1, kCola};
  const Prepayment forTwo(2, CertificationCode("Same1"));
  const Prepayment received(0, CertificationCode("Recv0"));
  const Prepayment forThree(3, CertificationCode("Only3"));
  const std::list<Sale> sales = {
      Sale::restore("SALE_1", "t\n", kCola, 1, 1500, &forTwo),
      Sale::restore("SALE_3", "t\n", kCola, 1, 1500, &received),
      Sale::restore("SALE_4", "t\n", kCola, 1, 1500, &forThree),
      Sale::createSaleForDvm(request, 2).first,
  };
  DVM dvm(1, Location(1, 2), {{kCola, 10}}, {kCola}, sales, {});

  EXPECT_FALSE(dvm.processPrepaidItem("Only3"));
  EXPECT_FALSE(dvm.processPrepaidItem("Same1"));
  EXPECT_TRUE(dvm.processPrepaidItem("Recv0"));
  EXPECT_FALSE(dvm.processPrepaidItem("Recv0"));
  {
    const std::list<Sale> now = dvm.salesSnapshot();
    ASSERT_EQ(now.size(), 4u);
    // The snapshot keeps the order given to the constructor: the first sale is for machine 2 and
    // stays unused, the second is the received one and is now used.
    auto sale = now.begin();
    EXPECT_FALSE(sale->getPrepayment()->getCertificationCode().isUsed());
    ++sale;
    EXPECT_TRUE(sale->getPrepayment()->getCertificationCode().isUsed());
  }
  // createSaleForDvm() makes up the code itself, so the test has to read it back from the last
  // sale before trying it.
  const std::string madeForTwo = codeText(
      dvm.salesSnapshot().back().getPrepayment()->getCertificationCode());
  EXPECT_FALSE(dvm.processPrepaidItem(madeForTwo));
  // The units of a restored sale are not taken from the stock given to the constructor, and
  // redeeming takes none either.
  EXPECT_EQ(dvm.unitsOf("01"), 10);
}

TEST(DvmNotFoundExceptionTest, NamesTheMachineNumber) {
  static_assert(std::is_base_of<std::runtime_error, DVMNotFoundException>(),
                "DVMNotFoundException is a std::runtime_error");
  EXPECT_STREQ(DVMNotFoundException(7).what(), "DVM not found with ID: 7");
  EXPECT_STREQ(DVMNotFoundException(0).what(), "DVM not found with ID: 0");
  EXPECT_STREQ(DVMNotFoundException(-3).what(), "DVM not found with ID: -3");
  // The largest 32-bit int, to check that the number is printed in full.
  EXPECT_STREQ(DVMNotFoundException(2147483647).what(),
               "DVM not found with ID: 2147483647");
}

// Caught by reference to each base class, which keeps the derived object and so its message;
// catching by value would slice it.
TEST(DvmNotFoundExceptionTest, IsCaughtAsRuntimeErrorAndException) {
  try {
    throw DVMNotFoundException(12);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DVM not found with ID: 12");
  }
  try {
    throw DVMNotFoundException(13);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "DVM not found with ID: 13");
  }
}

// The price is for the whole request, 2 x 1500 = 3000, and a request for exactly the 10 units on
// hand still counts as available. Asking reserves nothing, as the final check shows.
TEST_F(DvmTest, QueryStocksReportsThisWhenStockSuffices) {
  EXPECT_EQ(dvm.queryStocks("01", 2),
            "flag:this;item_code:01;total_price:3000;item_name:콜라 (01);"
            "count:2");
  EXPECT_EQ(dvm.queryStocks("01", 10),
            "flag:this;item_code:01;total_price:15000;item_name:콜라 (01);"
            "count:10");
  EXPECT_EQ(dvm.queryStocks("02", 1),
            "flag:this;item_code:02;total_price:1400;item_name:사이다 (02);"
            "count:1");
  expectUntouched();
}

// The rule is units on hand >= count, so 0 >= 0 is met by an entry that has run out, at a total of
// 0.
TEST(DvmQueryTest, ZeroUnitsOfAnEmptyEntryIsThis) {
  DVM dvm(1, Location(1, 2), {{kCola, 0}}, {kCola}, {}, {});
  EXPECT_EQ(dvm.queryStocks("01", 0),
            "flag:this;item_code:01;total_price:0;item_name:콜라 (01);count:0");
  EXPECT_EQ(dvm.unitsOf("01"), 0);
}

// Too few units, a malformed code and an unknown code give the same answer, which repeats the code
// as asked.
TEST(DvmQueryTest, ShortWithNoOtherMachinesIsNotAvailable) {
  DVM dvm(1, Location(1, 2), {{kCola, 10}}, {kCola}, {}, {});
  EXPECT_EQ(dvm.queryStocks("01", 11), "flag:not_available;item_code:01");
  EXPECT_EQ(dvm.queryStocks("1", 1), "flag:not_available;item_code:1");
  EXPECT_EQ(dvm.queryStocks("03", 1), "flag:not_available;item_code:03");
  EXPECT_EQ(dvm.unitsOf("01"), 10);
}

// Unlike the test above, other machines are listed here, so the search has candidates; without a
// link none of them can make an offer.
TEST_F(DvmTest, ShortWithUnreachableMachinesIsNotAvailable) {
  EXPECT_EQ(dvm.queryStocks("01", 11), "flag:not_available;item_code:01");
  expectUntouched();
}

TEST_F(DvmTest, IsAvailableHereTable) {
  struct Case {
    const char* code;
    int units;
    bool available;
  };
  // The last row matters most: a count of 0 is met by an entry that exists, but an unknown code is
  // unavailable even for 0 units.
  const Case cases[] = {{"01", 10, true}, {"01", 11, false}, {"01", 0, true},
                        {"01", 1, true},  {"02", 10, true},  {"03", 1, false},
                        {"1", 1, false},  {"", 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(dvm.isAvailableHere(c.code, c.units), c.available)
        << c.code << " x" << c.units;
  }
  dvm.requestOrder(requestFor("01", 4));
  EXPECT_TRUE(dvm.isAvailableHere("01", 6));
  EXPECT_FALSE(dvm.isAvailableHere("01", 7));
}

TEST(DvmPeerTest, KnownPeerIsListedNumberAtItsAddress) {
  DVM dvm(1, Location(1, 2), {{kCola, 10}}, {kCola}, {},
          {OtherDVM(2, Location(3, 4), "127.0.0.1", 1, 1000),
           OtherDVM(3, Location(5, 6), "127.0.0.3", 1, 1000),
           OtherDVM(12, Location(0, 0), "127.0.0.12", 1, 1000)});
  struct Case {
    const char* srcId;
    const char* ip;
    bool known;
  };
  // Number and address must belong to the same list entry, so a listed number from another listed
  // machine's address is refused. The number must be written exactly as "M" and its plain digits:
  // a leading zero, a sign, a space or a small letter fails. Machine 12 is listed to catch a
  // comparison that stops at a common prefix.
  const Case cases[] = {
      {"M2", "127.0.0.1", true},
      {"M3", "127.0.0.3", true},
      {"M12", "127.0.0.12", true},
      {"M3", "127.0.0.1", false},
      {"M2", "127.0.0.3", false},
      {"M1", "127.0.0.1", false},
      {"M7", "127.0.0.1", false},
      {"2", "127.0.0.1", false},
      {"m2", "127.0.0.1", false},
      {"M02", "127.0.0.1", false},
      {"M2 ", "127.0.0.1", false},
      {" M2", "127.0.0.1", false},
      {"M+2", "127.0.0.1", false},
      {"M1", "127.0.0.12", false},
      {"M2", "127.0.0.1 ", false},
      {"M2", "", false},
      {"", "", false},
      {"M", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dvm.isKnownPeer(c.srcId, c.ip), c.known)
        << '"' << c.srcId << "\" from \"" << c.ip << '"';
  }
}

// Both threads go through the same 500 codes. With 800 tries each, i % 500 brings the first 300
// codes round again, so a code is tried both against the other thread and after its use. Exactly
// 500 tries in all may succeed.
TEST(DvmConcurrencyTest, EachSaleIsRedeemedByExactlyOneThread) {
  constexpr int kSales = 500;
  constexpr int kTriesPerThread = 800;
  DVM dvm(1, Location(1, 2), {{kCola, kSales}}, {kCola}, {}, {});
  auto codeOf = [](int i) { return "T" + std::to_string(10000 + i); };
  // One unit per code uses up the whole stock before the race, so a final count of 0 shows that
  // redeeming neither took nor returned units.
  for (int i = 0; i < kSales; ++i) dvm.saveSaleFromOther("01", 1, codeOf(i));

  std::atomic<bool> go{false};
  std::atomic<int> redeemed{0};
  // Each thread spins until `go` is set, so that neither finishes its work before the other has
  // started.
  auto redeem = [&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kTriesPerThread; ++i) {
      if (dvm.processPrepaidItem(codeOf(i % kSales))) redeemed.fetch_add(1);
    }
  };
  std::thread first(redeem);
  std::thread second(redeem);
  go.store(true);
  first.join();
  second.join();

  EXPECT_EQ(redeemed.load(), kSales);
  for (const Sale& sale : dvm.salesSnapshot()) {
    EXPECT_TRUE(sale.getPrepayment()->getCertificationCode().isUsed());
  }
  for (int i = 0; i < kSales; ++i)
    EXPECT_FALSE(dvm.processPrepaidItem(codeOf(i)));
  EXPECT_EQ(dvm.unitsOf("01"), 0);
}

// Narrows the race to a single code and repeats it with a new machine 50 times, since one run may
// happen not to overlap.
TEST(DvmConcurrencyTest, OneCodeRacedByTwoThreadsIsRedeemedOnce) {
  for (int round = 0; round < 50; ++round) {
    DVM dvm(1, Location(1, 2), {{kCola, 1}}, {kCola}, {}, {});
    dvm.saveSaleFromOther("01", 1, "Once1");
    std::atomic<bool> go{false};
    std::atomic<int> redeemed{0};
    auto redeem = [&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) {
        if (dvm.processPrepaidItem("Once1")) redeemed.fetch_add(1);
      }
    };
    std::thread first(redeem);
    std::thread second(redeem);
    go.store(true);
    first.join();
    second.join();
    // Must stay after both joins: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable would end the whole program.
    ASSERT_EQ(redeemed.load(), 1) << "round " << round;
  }
}

// Demand is set above supply so that both threads meet the end of the stock: 1200 x 2 + 1200 x 1 =
// 3600 units wanted, 3000 there.
TEST(DvmConcurrencyTest, ConcurrentOrdersNeverOversell) {
  constexpr int kInitial = 3000;
  constexpr int kOrdersEach = 1200;
  DVM dvm(1, Location(1, 2), {{kCola, kInitial}}, {kCola}, {}, {});

  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  // Every attempt ends in exactly one counter. A refusal with another message than "Insufficient
  // stock" goes to `unexpected`, which must stay 0.
  std::atomic<int> hereOk{0}, hereShort{0}, otherOk{0}, otherShort{0};
  std::atomic<int> lowestSeen{kInitial};
  std::atomic<int> unexpected{0};

  std::thread here([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kOrdersEach; ++i) {
      try {
        dvm.requestOrder(requestFor("01", 2));
        hereOk.fetch_add(1);
      } catch (const std::runtime_error& e) {
        (std::string(e.what()) == "Insufficient stock" ? hereShort : unexpected)
            .fetch_add(1);
      }
    }
  });
  std::thread received([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kOrdersEach; ++i) {
      try {
        dvm.saveSaleFromOther("01", 1, "c" + std::to_string(i));
        otherOk.fetch_add(1);
      } catch (const std::runtime_error& e) {
        (std::string(e.what()) == "Insufficient stock" ? otherShort
                                                       : unexpected)
            .fetch_add(1);
      }
    }
  });
  std::thread reader([&] {
    while (!go.load()) std::this_thread::yield();
    while (!done.load()) {
      // A missing entry reads as -1, which then fails the check that the lowest count seen is at
      // least 0.
      const int units = dvm.unitsOf("01").value_or(-1);
      // Load and store are separate steps, which is enough because this thread is the only one
      // that writes `lowestSeen`.
      if (units < lowestSeen.load()) lowestSeen.store(units);
      dvm.isAvailableHere("01", 1);
      dvm.queryStocks("01", 1);
    }
  });
  go.store(true);
  here.join();
  received.join();
  // Set only after both selling threads are joined, so the reader watches the stock for as long as
  // it changes; without it the reader's loop would not end.
  done.store(true);
  reader.join();

  const int left = dvm.unitsOf("01").value_or(-1);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GE(left, 0);
  EXPECT_GE(lowestSeen.load(), 0);
  EXPECT_EQ(hereOk.load() + hereShort.load(), kOrdersEach);
  EXPECT_EQ(otherOk.load() + otherShort.load(), kOrdersEach);
  // Every unit is accounted for: 2 for each sale here, 1 for each booking, and what is left add up
  // to the 3000 at the start.
  EXPECT_EQ(2 * hereOk.load() + otherOk.load() + left, kInitial);
  // Nothing in this test puts units back, so stock only falls. An order for 2 that was refused saw
  // at most 1 unit, and a refused booking of 1 saw none; the final count cannot be higher than
  // that.
  if (hereShort.load() > 0) {
    EXPECT_LT(left, 2);
  }
  if (otherShort.load() > 0) {
    EXPECT_EQ(left, 0);
  }

  // The same balance taken from the sales record, to catch a sale whose units were taken without
  // being recorded, or the reverse.
  const std::list<Sale> sales = dvm.salesSnapshot();
  EXPECT_EQ(static_cast<int>(sales.size()), hereOk.load() + otherOk.load());
  EXPECT_EQ(prepaidCount(sales), otherOk.load());
  int soldUnits = 0;
  for (const Sale& sale : sales) soldUnits += sale.getItemNum();
  EXPECT_EQ(soldUnits + left, kInitial);
}

// A machine with 10 units of each item on a test clock, in memory or on
// `store`.
struct ClockedMachine {
  // The clock and the store are borrowed and must outlive this object. With no store given the
  // machine keeps its tables in memory. Its list of other machines is empty, and bookings naming
  // machines 2 and 3 are still accepted by acceptFromOther().
  explicit ClockedMachine(TestClock* clock, StateStore* store = nullptr) {
    MachineLinks links;
    links.clock = clock;
    links.store = store;
    dvm = std::make_unique<DVM>(
        1, Location(1, 2), std::map<Item, int>{{kCola, 10}, {kCider, 10}},
        std::list<Item>{kCola, kCider}, std::list<Sale>{},
        std::list<OtherDVM>{}, links);
  }
  // Returns -1 for a code that is not in the catalogue, so that it cannot be mistaken for an item
  // with nothing held.
  int heldOf(const std::string& code) const {
    for (const StockLine& line : dvm->stockLines()) {
      if (line.item.code == code) return line.held;
    }
    return -1;
  }
  std::unique_ptr<DVM> dvm;
};

// One line per code in the order given, such as "aaaaa 125s", so that a single comparison checks
// codes, ages and order.
std::string codesText(const std::vector<HeldCode>& codes) {
  std::string text;
  for (const HeldCode& code : codes) {
    text += code.code + " " + std::to_string(code.ageSeconds) + "s\n";
  }
  return text;
}

// Bookings are made at 0, 100 and 120 seconds and read at 125, which gives ages of 125, 25 and 5.
// The held units and the summary are kept as codes change, so they are read again after each kind
// of removal.
TEST(DvmHeldCodesTest, SummariesFollowEveryChange) {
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
  clock.advance(seconds(5));

  EXPECT_EQ(machine.heldOf("01"), 5);
  EXPECT_EQ(machine.heldOf("02"), 4);
  EXPECT_EQ(dvm.heldSummary().codes, 3);
  EXPECT_EQ(dvm.heldSummary().oldestAgeSeconds, 125);
  EXPECT_EQ(codesText(dvm.heldCodes()), "aaaaa 125s\nbbbbb 25s\nccccc 5s\n");
  const std::optional<HeldCode> one = dvm.heldCode("bbbbb");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(codesText({*one}), "bbbbb 25s\n");
  EXPECT_EQ(one->units, 2);
  EXPECT_FALSE(dvm.heldCode("zzzzz").has_value());

  // Removing the oldest code must move the oldest age on to the next one, from 125 to 25 seconds,
  // and lower the held units of "01" from 5 to 2.
  ASSERT_TRUE(dvm.redeem("aaaaa").ok());
  EXPECT_EQ(machine.heldOf("01"), 2);
  EXPECT_EQ(dvm.heldSummary().codes, 2);
  EXPECT_EQ(dvm.heldSummary().oldestAgeSeconds, 25);

  // A release puts the 4 units back, so "02" has 10 again; a redeemed code's units are gone for
  // good.
  ASSERT_TRUE(dvm.release("ccccc", ReleaseReason::kOperator).ok());
  EXPECT_EQ(machine.heldOf("02"), 0);
  EXPECT_EQ(dvm.unitsOf("02"), 10);
  ASSERT_TRUE(dvm.redeem("bbbbb").ok());
  EXPECT_EQ(machine.heldOf("01"), 0);
  EXPECT_EQ(dvm.heldSummary().codes, 0);
  EXPECT_EQ(dvm.heldSummary().oldestAgeSeconds, 0);
}

// If ages came from the wall clock, the step of 25 hours would release the code at once and the
// step back by a year would give it a negative age. Both steps must leave it at 0 seconds.
TEST(DvmHeldCodesTest, HoldTimeFollowsTheMonotonicClockNotWallSteps) {
  TestClock clock;
  ClockedMachine machine(&clock);
  DVM& dvm = *machine.dvm;
  const std::int64_t day = 24 * 3600;
  ASSERT_TRUE(dvm.acceptFromOther("01", 1, "aaaaa", 2).ok());

  clock.stepWall(hours(25));
  EXPECT_EQ(dvm.releaseExpired(day), 0);
  EXPECT_EQ(dvm.heldSummary().oldestAgeSeconds, 0);

  clock.stepWall(-hours(24 * 365));
  EXPECT_EQ(dvm.releaseExpired(day), 0);
  EXPECT_EQ(codesText(dvm.heldCodes()), "aaaaa 0s\n");

  // The limit is exclusive: a code held for exactly a day stays, and one more second releases it.
  clock.advance(seconds(day));
  EXPECT_EQ(dvm.releaseExpired(day), 0);
  clock.advance(seconds(1));
  EXPECT_EQ(dvm.releaseExpired(day), 1);
  EXPECT_EQ(dvm.unitsOf("01"), 10);
  EXPECT_EQ(dvm.heldSummary().codes, 0);
}

TEST(DvmHeldCodesTest, RestoredCodesAgeFromTheirStoredTimeNeverFromTheFuture) {
  // Booked by an earlier run, in this order; one while its clock was a
  // year ahead.
  const std::unique_ptr<StateStore> store = StateStore::openInMemory();
  {
    TestClock before;
    ClockedMachine earlier(&before, store.get());
    ASSERT_TRUE(earlier.dvm->acceptFromOther("01", 2, "old00", 2).ok());
    ASSERT_TRUE(earlier.dvm->acceptFromOther("01", 1, "later", 2).ok());
    ASSERT_TRUE(earlier.dvm->acceptFromOther("02", 1, "new00", 3).ok());
  }
  std::map<std::string, int> units;
  std::vector<HeldCode> stored;
  std::string error;
  ASSERT_TRUE(store->load(&units, &stored, &error)) << error;
  ASSERT_EQ(stored.size(), 3u);
  TestClock clock;
  const std::int64_t now = clock.wallSeconds();
  // Only this loaded copy is altered, not the store. The entries come back in booking order, so
  // the middle one is the code with a time in the future.
  stored[0].heldSince = now - 7200;
  stored[1].heldSince = now + 365 * 24 * 3600;
  stored[2].heldSince = now - 10;
  ClockedMachine machine(&clock, store.get());
  DVM& dvm = *machine.dvm;
  dvm.restoreHeldCodes(stored);
  EXPECT_EQ(machine.heldOf("01"), 3);
  EXPECT_EQ(machine.heldOf("02"), 1);
  EXPECT_EQ(dvm.heldSummary().codes, 3);
  EXPECT_EQ(dvm.heldSummary().oldestAgeSeconds, 7200);
  // The listing goes by age and not by booking order: "later" was booked second but comes last,
  // because a stored time ahead of the clock counts as an age of 0.
  EXPECT_EQ(codesText(dvm.heldCodes()), "old00 7200s\nnew00 10s\nlater 0s\n");

  // An hour's hold: the old code goes now, the one stored in the future
  // only once it has been held an hour here.
  EXPECT_EQ(dvm.releaseExpired(3600), 1);
  // "new00" is now 3610 seconds old and goes, while "later" is at exactly 3600 and stays until the
  // extra second below.
  clock.advance(seconds(3600));
  EXPECT_EQ(dvm.releaseExpired(3600), 1);
  clock.advance(seconds(1));
  EXPECT_EQ(dvm.releaseExpired(3600), 1);
  EXPECT_EQ(dvm.heldSummary().codes, 0);
}

// Five codes are booked, one is redeemed and one released; the three that remain hold 2 + 2 units
// of "01" and 3 of "02". A second machine on the same store must arrive at just these.
TEST(DvmHeldCodesTest, LoadingHoldsExactlyWhatTheStoreHolds) {
  const std::unique_ptr<StateStore> store = StateStore::openInMemory();
  {
    TestClock before;
    ClockedMachine earlier(&before, store.get());
    for (const char* code : {"aaaaa", "bbbbb", "ccccc", "ddddd"}) {
      ASSERT_TRUE(earlier.dvm->acceptFromOther("01", 2, code, 2).ok());
    }
    ASSERT_TRUE(earlier.dvm->acceptFromOther("02", 3, "eeeee", 3).ok());
    ASSERT_TRUE(earlier.dvm->redeem("bbbbb").ok());
    ASSERT_TRUE(earlier.dvm->release("ddddd", ReleaseReason::kOperator).ok());
  }
  TestClock clock;
  ClockedMachine machine(&clock, store.get());
  DVM& dvm = *machine.dvm;
  std::string error;
  // Twice: what the store holds replaces what was held, never adds to it.
  for (int round = 0; round < 2; ++round) {
    // After the second load the held units must still be 4 and 3; adding to what was held would
    // double them.
    ASSERT_TRUE(dvm.loadHeldCodes(&error)) << error;
    std::string codes;
    for (const HeldCode& code : dvm.heldCodes()) {
      codes += code.code + " " + code.itemCode + "x" +
               std::to_string(code.units) + " from " +
               std::to_string(code.fromDvm) + "\n";
    }
    EXPECT_EQ(codes,
              "aaaaa 01x2 from 2\nccccc 01x2 from 2\neeeee 02x3 from 3\n");
    EXPECT_EQ(machine.heldOf("01"), 4);
    EXPECT_EQ(machine.heldOf("02"), 3);
  }
  // Loaded codes behave like ones booked by this machine: a duplicate is refused and a held one
  // can be redeemed.
  EXPECT_FALSE(dvm.acceptFromOther("01", 1, "ccccc", 2).ok());
  EXPECT_TRUE(dvm.redeem("aaaaa").ok());

  // Closing the store makes the read fail, which must come back as false with a reason rather than
  // as an empty set of codes.
  store->close();
  EXPECT_FALSE(dvm.loadHeldCodes(&error));
  EXPECT_FALSE(error.empty());
}

}  // namespace

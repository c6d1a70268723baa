/*
 * Checks that an item's place in a std::map depends on its code alone, then its printing, pricing
 * and copying, and last the distance between locations. The map tests use the item as key with a
 * unit count as value, so they exercise operator< as a real lookup does.
 */
#include "domain/item.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

namespace {

// A lookup key: the empty name and zero price do not matter because ordering ignores them.
Item probe(const std::string& code) { return Item(code, "", 0); }

TEST(ItemTest, ProbeWithSameCodeIsEquivalentWhateverNameAndPrice) {
  const Item cola("01", "콜라", 1500);
  // std::map treats two keys as equal when neither is less than the other, so both directions are
  // checked.
  EXPECT_FALSE(cola < probe("01"));
  EXPECT_FALSE(probe("01") < cola);
  EXPECT_FALSE(cola < Item("01", "사이다", 9));
}

struct OrderCase {
  const char* lower;
  const char* higher;
};

TEST(ItemTest, OrdersCodesAsText) {
  // Codes compare as text, not numbers: "10" comes before "2" because '1' is less than '2', and
  // "01" and "1" are different codes. A prefix, including the empty code, comes before the longer
  // text.
  const OrderCase cases[] = {
      {"01", "02"}, {"10", "2"}, {"0", "01"}, {"", "0"},
      {"01", "1"},  {"A", "a"},  {"09", "1"},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
    EXPECT_TRUE(probe(c.lower) < probe(c.higher));
    EXPECT_FALSE(probe(c.higher) < probe(c.lower));
  }
}

TEST(ItemTest, StockMapFindsEntryByCodeAlone) {
  const std::map<Item, int> stocks = {{Item("01", "콜라", 1500), 10},
                                      {Item("02", "사이다", 1400), 7}};
  const auto found = stocks.find(probe("02"));
  ASSERT_NE(found, stocks.end());
  EXPECT_EQ(found->first.code, "02");
  EXPECT_EQ(found->first.name, "사이다");
  EXPECT_EQ(found->first.price, 1400);
  EXPECT_EQ(found->second, 7);
  // Near misses such as a trailing blank or a different number of leading zeros must not find an
  // entry.
  for (const char* missing : {"03", "1", "2", "", "01 ", "001"}) {
    EXPECT_EQ(stocks.find(probe(missing)), stocks.end()) << missing;
  }
}

TEST(ItemTest, StockMapKeepsTextOrderOfCodes) {
  // Inserted out of order, so the expected sequence can only come from the comparison.
  const std::map<Item, int> stocks = {
      {Item("2", "b", 1), 1}, {Item("10", "a", 1), 1}, {Item("01", "c", 1), 1}};
  std::string order;
  for (const auto& [item, units] : stocks) order += item.code + ",";
  EXPECT_EQ(order, "01,10,2,");
}

TEST(ItemTest, PrintItemIsNameBlankCodeInParentheses) {
  EXPECT_EQ(Item("02", "사이다", 1400).printItem(), "사이다 (02)");
  EXPECT_EQ(Item("01", "콜라", 1500).printItem(), "콜라 (01)");
  // The blank and parentheses are written even when name and code are empty.
  EXPECT_EQ(Item("", "", 0).printItem(), " ()");
}

TEST(ItemTest, CalculatePriceIsCountTimesPrice) {
  const Item cola("01", "콜라", 1500);
  EXPECT_EQ(cola.calculatePrice(3), 4500);
  EXPECT_EQ(cola.calculatePrice(1), 1500);
  EXPECT_EQ(cola.calculatePrice(0), 0);
  // A negative count is not refused; it gives a negative total.
  EXPECT_EQ(cola.calculatePrice(-2), -3000);
  EXPECT_EQ(Item("02", "사이다", 1400).calculatePrice(10), 14000);
}

TEST(ItemTest, CopiesAreIndependent) {
  Item original("01", "콜라", 1500);
  Item copy = original;
  // Changing the copy must not reach the original; the later assignment then carries the change
  // back.
  copy.name = "x";
  copy.price = 1;
  EXPECT_EQ(original.name, "콜라");
  EXPECT_EQ(original.price, 1500);
  original = copy;
  EXPECT_EQ(original.name, "x");
}

TEST(LocationTest, KeepsCoordinates) {
  const Location here(1, 2);
  EXPECT_EQ(here.getX(), 1);
  EXPECT_EQ(here.getY(), 2);
  const Location negative(-5, 0);
  EXPECT_EQ(negative.getX(), -5);
  EXPECT_EQ(negative.getY(), 0);
}

struct DistanceCase {
  int ax, ay, bx, by, distance;
};

TEST(LocationTest, DistanceIsManhattanAndSymmetric) {
  // The first case is |1-3| + |2-4| = 4. Of the large cases, the one from 0 to INT_MAX is exact,
  // while the two starting at INT_MIN exceed an int and are capped.
  const DistanceCase cases[] = {
      {1, 2, 3, 4, 4},
      {1, 2, 5, 6, 8},
      {1, 2, 1, 2, 0},
      {0, 0, 3, -4, 7},
      {-1, -2, 2, 3, 8},
      {5, 1, 1, 5, 8},
      {0, 0, 0, 9, 9},
      // Far corners of the grid: the distance saturates instead of wrapping.
      {INT_MIN, 0, INT_MAX, 0, INT_MAX},
      {INT_MIN, INT_MIN, INT_MAX, INT_MAX, INT_MAX},
      {0, 0, INT_MAX, 0, INT_MAX},
  };
  for (const DistanceCase& c : cases) {
    const Location a(c.ax, c.ay);
    const Location b(c.bx, c.by);
    SCOPED_TRACE(testing::Message() << "(" << c.ax << "," << c.ay << ")-("
                                    << c.bx << "," << c.by << ")");
    EXPECT_EQ(a.calculateDistance(b), c.distance);
    // Swapping the ends must give the same result, capped cases included.
    EXPECT_EQ(b.calculateDistance(a), c.distance);
  }
}

}  // namespace

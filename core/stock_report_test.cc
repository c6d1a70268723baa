/*
 * Pins the exact report text from the writers, then feeds that text to parseStockReport to show
 * that both sides agree on the format. A final table runs the parser alone on hand-written and
 * malformed text. Expected maps are compared whole, so an extra or missing key fails as surely as
 * a wrong value.
 */
#include "core/stock_report.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Entries = std::map<std::string, std::string>;

TEST(StockReportTest, WritesThisShape) {
  EXPECT_EQ(writeThisReport("01", 3000, "콜라 (01)", 2),
            "flag:this;item_code:01;total_price:3000;item_name:콜라 (01);"
            "count:2");
  EXPECT_EQ(writeThisReport("01", 0, "콜라 (01)", 0),
            "flag:this;item_code:01;total_price:0;item_name:콜라 (01);count:0");
  // Negative numbers are written with their sign; the writer checks no range.
  EXPECT_EQ(writeThisReport("x", -15, "n", -1),
            "flag:this;item_code:x;total_price:-15;item_name:n;count:-1");
}

TEST(StockReportTest, WritesOtherShapeWithBlankBeforeTarget) {
  EXPECT_EQ(writeOtherReport("01", 11, 3, 4, 2),
            "flag:other;item_code:01;count:11;x:3;y:4;target: 2");
  EXPECT_EQ(writeOtherReport("2", 5, -3, 0, 13),
            "flag:other;item_code:2;count:5;x:-3;y:0;target: 13");
}

TEST(StockReportTest, WritesNotAvailableShape) {
  EXPECT_EQ(writeNotAvailableReport("01"), "flag:not_available;item_code:01");
  EXPECT_EQ(writeNotAvailableReport("1"), "flag:not_available;item_code:1");
  // An empty code still leaves its key and colon, so the piece stays well formed and reads back as
  // an empty value.
  EXPECT_EQ(writeNotAvailableReport(""), "flag:not_available;item_code:");
}

TEST(StockReportTest, ReadsBackThisShape) {
  const Entries expected = {{"flag", "this"},
                            {"item_code", "01"},
                            {"total_price", "3000"},
                            {"item_name", "콜라 (01)"},
                            {"count", "2"}};
  EXPECT_EQ(parseStockReport(writeThisReport("01", 3000, "콜라 (01)", 2)),
            expected);
}

TEST(StockReportTest, ReadsBackOtherShapeWithBlankInTarget) {
  const Entries entries = parseStockReport(writeOtherReport("01", 11, 3, 4, 2));
  const Entries expected = {{"flag", "other"}, {"item_code", "01"},
                            {"count", "11"},   {"x", "3"},
                            {"y", "4"},        {"target", " 2"}};
  EXPECT_EQ(entries, expected);
  // The value keeps its leading blank, and std::stoi skips leading white space, so " 2" still
  // converts to 2.
  EXPECT_EQ(std::stoi(entries.at("target")), 2);
}

TEST(StockReportTest, ReadsBackNotAvailableShape) {
  const Entries expected = {{"flag", "not_available"}, {"item_code", "01"}};
  EXPECT_EQ(parseStockReport(writeNotAvailableReport("01")), expected);
}

TEST(StockReportTest, ParseTable) {
  struct Case {
    std::string text;
    Entries expected;
  };
  // Only the first ':' splits a piece, so "a:b:c" gives a = "b:c". A piece without ':' is dropped,
  // but ":" alone is kept as an empty key with an empty value. Blanks and letter case are
  // significant in keys.
  const Case cases[] = {
      {"a:b:c", {{"a", "b:c"}}},
      {"abc", {}},
      {"abc;k:v", {{"k", "v"}}},
      {"k:", {{"k", ""}}},
      {":v", {{"", "v"}}},
      {":", {{"", ""}}},
      {"a:1;a:2", {{"a", "2"}}},
      {"a:1;b:2;a:3", {{"a", "3"}, {"b", "2"}}},
      {"", {}},
      {";", {}},
      {";;;", {}},
      {"a:1;b:2", {{"a", "1"}, {"b", "2"}}},
      {"a:1;b:2;", {{"a", "1"}, {"b", "2"}}},
      {";a:1;;b:2;;", {{"a", "1"}, {"b", "2"}}},
      {" k : v ", {{" k ", " v "}}},
      {"target: 2", {{"target", " 2"}}},
      {"K:1;k:2", {{"K", "1"}, {"k", "2"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseStockReport(c.text), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace

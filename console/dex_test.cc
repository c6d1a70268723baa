/*
 * Compares formatDex with complete expected texts, for a report with two items and for an empty
 * one, and checks how awkward item codes are made harmless to the layout.
 */
#include "console/dex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The name is fixed because it never shows up in the output.
AuditRow row(const std::string& code, int price, AuditCounters lifetime,
             AuditCounters sinceReset) {
  return AuditRow{code, "이름", price, lifetime, sinceReset};
}

TEST(DexTest, SmallReportInTheRecordLayout) {
  AuditReport report;
  report.machine = 3;
  report.lastReset = "2024-05-01T09:00:00Z";
  // Of each set of counters just the first two, units and value sold, reach the text.
  report.items = {row("01", 1500, {12, 18000, 3, 4500, 2, 3000, 2, 0},
                      {4, 6000, 1, 1500, 0, 0, 1, 0}),
                  row("02", 1400, {5, 7000, 0, 0, 4, 5600, 1, 1},
                      {0, 0, 0, 0, 2, 2800, 0, 0})};
  // Must come before formatDex, which prints the stored totals and adds nothing up itself: 18000 +
  // 7000 = 25000.
  report.sumTotals();
  EXPECT_EQ(formatDex(report),
            "DXS*DVM0000003*VA*V0/6*1\r\n"
            "ST*001*0001\r\n"
            "ID1*3\r\n"
            "ID4*0*410\r\n"
            "PA1*01*1500\r\n"
            "PA2*12*18000*4*6000\r\n"
            "PA1*02*1400\r\n"
            "PA2*5*7000*0*0\r\n"
            "VA1*25000*17*6000*4\r\n"
            "SE*9*0001\r\n"
            "DXE*1*1\r\n");
}

TEST(DexTest, NoItemsAndUnsafeCodes) {
  AuditReport empty;
  empty.machine = 1;
  // Three body segments plus ST and SE make the count 5.
  EXPECT_EQ(formatDex(empty),
            "DXS*DVM0000001*VA*V0/6*1\r\n"
            "ST*001*0001\r\n"
            "ID1*1\r\n"
            "ID4*0*410\r\n"
            "VA1*0*0*0*0\r\n"
            "SE*5*0001\r\n"
            "DXE*1*1\r\n");

  AuditReport odd;
  odd.machine = 1;
  // Left as they are, the CR LF would end the segment early and the '*' would split the code in
  // two.
  odd.items = {row("a*b\r\n콜", 100, {}, {})};
  odd.sumTotals();
  // Every byte of '*', CR, LF and the three of 콜 becomes '?'.
  EXPECT_NE(formatDex(odd).find("\r\nPA1*a?b?????*100\r\nPA2*0*0*0*0\r\n"),
            std::string::npos);
}

}  // namespace

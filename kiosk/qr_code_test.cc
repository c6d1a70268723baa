#include "kiosk/qr_code.h"

#include <gtest/gtest.h>

namespace {

TEST(QrCodeTest, FiveCharacterCodeIsTheSmallestSymbolWithItsFinders) {
  const std::vector<std::string> rows = qrModules("aB3dE");
  ASSERT_EQ(rows.size(), 21u);
  for (const std::string& row : rows) ASSERT_EQ(row.size(), 21u);
  // The three finder patterns: a dark ring of seven modules, a light ring
  // and a dark three-by-three centre.
  for (const auto& [top, left] : {std::pair{0, 0}, {0, 14}, {14, 0}}) {
    EXPECT_EQ(rows[top].substr(left, 7), "1111111");
    EXPECT_EQ(rows[top + 1].substr(left, 7), "1000001");
    EXPECT_EQ(rows[top + 3].substr(left, 7), "1011101");
    EXPECT_EQ(rows[top + 6].substr(left, 7), "1111111");
  }
  EXPECT_NE(qrModules("aB3dE"), qrModules("aB3dF"));
}

TEST(QrCodeTest, EmptyTextHasNoSymbol) { EXPECT_TRUE(qrModules("").empty()); }

}  // namespace

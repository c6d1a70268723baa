/*
 * Checks parseInt() in both forms by tables of texts. The leading form is compared with what
 * std::stoi makes of the same text, so no expected values are written down; the whole form, for
 * which std::stoi has no counterpart, carries an expected value beside each text.
 */
#include "domain/number.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// What std::stoi makes of `text`; none where it throws.
std::optional<int> byStoi(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::logic_error&) {
    // logic_error is the common base of invalid_argument (no digits) and out_of_range, so both
    // failures of std::stoi become none.
    return std::nullopt;
  }
}

TEST(ParseIntTest, LeadingFormFollowsTheStoiRules) {
  // "0x1A" gives 0 because base 10 stops at the 'x', the long run of zeros gives 42 because
  // leading zeros do not overflow, and the non-ASCII digits give none because their bytes lie
  // outside '0' to '9'.
  const std::vector<std::string> texts = {"0",
                                          "7",
                                          "02",
                                          "-3",
                                          "+4",
                                          " \t\n12",
                                          "12abc",
                                          "12 34",
                                          "1.5",
                                          "abc",
                                          "",
                                          " ",
                                          "+",
                                          "-",
                                          "+-5",
                                          "-+5",
                                          "--5",
                                          "0x1A",
                                          "2147483647",
                                          "2147483648",
                                          "-2147483648",
                                          "-2147483649",
                                          "99999999999",
                                          "00000000000000000000042",
                                          "\v\f\r9",
                                          "٣",
                                          "١٢"};
  for (const std::string& text : texts) {
    EXPECT_EQ(parseInt(text, NumberForm::kLeading), byStoi(text))
        << '"' << text << '"';
  }
}

struct WholeCase {
  std::string text;
  std::optional<int> value;
};

TEST(ParseIntTest, WholeFormTakesOnlyTheWholeText) {
  // -2147483647 - 1 spells INT_MIN, since the literal 2147483648 does not fit an int before the
  // minus applies.
  const std::vector<WholeCase> cases = {
      {"0", 0},
      {"9000", 9000},
      {"-7", -7},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"1.0", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
  };
  for (const WholeCase& c : cases) {
    EXPECT_EQ(parseInt(c.text, NumberForm::kWhole), c.value)
        << '"' << c.text << '"';
  }
}

}  // namespace

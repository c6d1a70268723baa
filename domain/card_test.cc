/*
 * Checks the accepted card form with both letter cases, then near misses that each break it.
 */
#include "domain/card.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CardTest, FourDigitsHyphenFourLettersIsValid) {
  for (const char* number :
       {"1234-abcd", "0000-ABCD", "9876-aBcD", "5555-Zzzz", "0129-azAZ"}) {
    EXPECT_TRUE(Card(number).isValid()) << number;
  }
}

TEST(CardTest, AnyOtherFormIsInvalid) {
  // The literal before "234-abcd" is split because a hex escape would otherwise swallow the digits
  // after it. The explicit length 10 keeps the trailing zero byte; without it the string would end
  // at nine characters and be valid.
  const std::string numbers[] = {
      "",
      "123-abcd",
      "12345-abcd",
      "1234-abc",
      "1234-abcde",
      "1234abcd",
      "1234_abcd",
      "1234 abcd",
      "1234--abcd",
      "1234-ab1d",
      "12a4-abcd",
      "1234-ab[d",
      "1234-ab`d",
      "1234-ab@d",
      "1234-abc\xc3\xa9",
      "\xef\xbc\x91"
      "234-abcd",
      " 1234-abcd",
      "1234-abcd ",
      "\n1234-abcd",
      "1234-abcd\n",
      "x1234-abcd",
      "1234-abcdx",
      "1234-abcd-1234-abcd",
      std::string("1234-abcd\0", 10),
      "-",
      "abcd-1234",
  };
  for (const std::string& number : numbers) {
    EXPECT_FALSE(Card(number).isValid()) << '"' << number << '"';
  }
}

}  // namespace

/*
 * Checks how a sale is made, copied, restored and redeemed, using the public interface alone. The
 * sales are mostly built from one request at a unit price of 1500, so expected totals are
 * multiples of that. Redeeming changes a sale, so the tests try wrong texts first, then the right
 * one, and the right one again to see it refused. Copy tests redeem one side and look at the other
 * to show that no prepayment is shared.
 */
#include "domain/sale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace {

SaleRequest colaRequest(int units) {
  return SaleRequest{"01", units, Item("01", "콜라", 1500)};
}

// The seconds that a sale id carries; fails the test on a malformed id.
long long secondsOf(const std::string& saleId) {
  // The pattern allows a lone 0 but no leading zeros, sign or trailing text, so the id must be the
  // plain decimal form of the seconds.
  const std::regex form("^SALE_(0|[1-9][0-9]*)$");
  std::smatch match;
  EXPECT_TRUE(std::regex_match(saleId, match, form)) << saleId;
  // EXPECT_TRUE does not stop the function, and std::stoll would throw on the empty group of a
  // failed match. The -1 then fails the caller's lower bound as well.
  if (match.empty()) return -1;
  return std::stoll(match[1].str());
}

TEST(SaleTest, OrdinarySaleCopiesRequestAndHasNoPrepayment) {
  Sale sale = Sale::createStandaloneSale(colaRequest(3));
  EXPECT_EQ(sale.getItem().code, "01");
  EXPECT_EQ(sale.getItem().name, "콜라");
  EXPECT_EQ(sale.getItem().price, 1500);
  EXPECT_EQ(sale.getItemNum(), 3);
  EXPECT_EQ(sale.getTotalPrice(), 4500);
  EXPECT_EQ(sale.getPrepayment(), nullptr);
  // Without a prepayment there is nothing to match, so the answer is false whatever the text.
  for (const char* text : {"", "abcde", "SALE_"}) {
    EXPECT_FALSE(sale.receivePrepaidItem(text)) << text;
  }
}

TEST(SaleTest, ZeroUnitsCostNothing) {
  EXPECT_EQ(Sale::createStandaloneSale(colaRequest(0)).getTotalPrice(), 0);
  EXPECT_EQ(Sale::createSaleForDvm(colaRequest(0), 2).first.getTotalPrice(), 0);
  EXPECT_EQ(
      Sale::createSaleUsingCertCode(colaRequest(0), "abcde").getTotalPrice(),
      0);
}

TEST(SaleTest, IdAndTimeDescribeTheSameSecond) {
  // The day of the month is padded with a space, not a zero, hence "[ 123][0-9]"; seconds may
  // reach 60 or more for a leap second.
  const std::regex ctimeForm(
      "^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n$");
  // The two clock readings bracket the three sales, so the test holds even when the second changes
  // while they are being made.
  const long long before = static_cast<long long>(std::time(nullptr));
  const Sale sales[] = {Sale::createStandaloneSale(colaRequest(1)),
                        Sale::createSaleForDvm(colaRequest(1), 2).first,
                        Sale::createSaleUsingCertCode(colaRequest(1), "x")};
  const long long after = static_cast<long long>(std::time(nullptr));
  for (const Sale& sale : sales) {
    const long long seconds = secondsOf(sale.getSaleId());
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // Rebuilding the time from the seconds in the id proves that both came from the same clock
    // reading.
    EXPECT_EQ(sale.getSaleTime(), localTimeText(seconds));
    EXPECT_EQ(sale.getSaleTime().size(), 25u);
    ASSERT_FALSE(sale.getSaleTime().empty());
    EXPECT_EQ(sale.getSaleTime().back(), '\n');
    EXPECT_TRUE(std::regex_match(sale.getSaleTime(), ctimeForm))
        << sale.getSaleTime();
  }
}

TEST(SaleTest, LocalTimeTextMatchesCtime) {
  for (long long seconds : {0LL, 86399LL, 951782400LL, 1700000000LL,
                            static_cast<long long>(std::time(nullptr))}) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    // std::ctime returns a shared buffer. It can still be compared after the call to
    // localTimeText(), which writes to a buffer of its own.
    const char* expected = std::ctime(&t);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(localTimeText(seconds), std::string(expected)) << seconds;
    EXPECT_EQ(localTimeText(seconds).size(), 25u) << seconds;
  }
}

TEST(SaleTest, SaleForDvmIsRedeemedOnceByReturnedText) {
  // 20 units at 1500 make the 30000 expected below.
  auto [sale, text] = Sale::createSaleForDvm(colaRequest(20), 2);
  ASSERT_NE(sale.getPrepayment(), nullptr);
  EXPECT_EQ(sale.getPrepayment()->getDvmId(), 2);
  EXPECT_TRUE(isWellFormedCode(text)) << text;
  EXPECT_EQ(codeText(sale.getPrepayment()->getCertificationCode()), text);
  EXPECT_EQ(sale.getItemNum(), 20);
  EXPECT_EQ(sale.getTotalPrice(), 30000);

  // Swaps the case of every letter to get a text that differs from the code in case alone.
  std::string other_case = text;
  for (char& c : other_case) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // A code without letters comes out unchanged, and trying it here would redeem the sale too
  // early.
  if (other_case != text) {
    EXPECT_FALSE(sale.receivePrepaidItem(other_case));
  }
  EXPECT_FALSE(sale.receivePrepaidItem(""));
  // Failed attempts must not use up the code, or the right text below would be refused.
  EXPECT_FALSE(sale.getPrepayment()->getCertificationCode().isUsed());

  EXPECT_TRUE(sale.receivePrepaidItem(text));
  EXPECT_TRUE(sale.getPrepayment()->getCertificationCode().isUsed());
  EXPECT_FALSE(sale.receivePrepaidItem(text));
}

TEST(SaleTest, SaleForDvmKeepsTheNumberGiven) {
  // Zero and negative numbers are included because the constructor passes the number on without a
  // range check.
  for (int dvmId : {0, 1, 3, -4}) {
    const auto made = Sale::createSaleForDvm(colaRequest(1), dvmId);
    ASSERT_NE(made.first.getPrepayment(), nullptr);
    EXPECT_EQ(made.first.getPrepayment()->getDvmId(), dvmId);
  }
}

TEST(SaleTest, SaleFromReceivedCodeIsForMachineZeroAndRedeemedOnce) {
  Sale sale = Sale::createSaleUsingCertCode(colaRequest(2), "xY7z1");
  ASSERT_NE(sale.getPrepayment(), nullptr);
  EXPECT_EQ(sale.getPrepayment()->getDvmId(), 0);
  EXPECT_EQ(sale.getTotalPrice(), 3000);
  // Matching is exact: another case or a missing last character is refused, and the code stays
  // redeemable for the full text.
  EXPECT_FALSE(sale.receivePrepaidItem("xy7z1"));
  EXPECT_FALSE(sale.receivePrepaidItem("XY7Z1"));
  EXPECT_FALSE(sale.receivePrepaidItem("xY7z"));
  EXPECT_TRUE(sale.receivePrepaidItem("xY7z1"));
  EXPECT_FALSE(sale.receivePrepaidItem("xY7z1"));
}

TEST(SaleTest, ReceivedCodeIsNotValidated) {
  // The received code is held as it comes, even with the ';' and ':' that the pair format uses as
  // separators, and can still be redeemed just once.
  for (const std::string text : {"", "a", "abc-def;ghi:jk", "콜라콜라콜라"}) {
    Sale sale = Sale::createSaleUsingCertCode(colaRequest(1), text);
    EXPECT_TRUE(sale.receivePrepaidItem(text)) << text;
    EXPECT_FALSE(sale.receivePrepaidItem(text)) << text;
  }
}

TEST(SaleTest, CopyOwnsItsOwnPrepayment) {
  Sale original = Sale::createSaleUsingCertCode(colaRequest(2), "Cp9yA");
  Sale copy(original);
  ASSERT_NE(copy.getPrepayment(), nullptr);
  // Different addresses show that the prepayment was cloned, not shared.
  EXPECT_NE(copy.getPrepayment(), original.getPrepayment());
  EXPECT_EQ(copy.getSaleId(), original.getSaleId());
  EXPECT_EQ(copy.getSaleTime(), original.getSaleTime());
  EXPECT_EQ(copy.getItem().name, "콜라");
  EXPECT_EQ(copy.getItemNum(), 2);
  EXPECT_EQ(copy.getTotalPrice(), 3000);
  EXPECT_EQ(copy.getPrepayment()->getDvmId(), 0);

  // The copy was made before this redemption, so its own code must remain unused.
  ASSERT_TRUE(original.receivePrepaidItem("Cp9yA"));
  EXPECT_FALSE(copy.getPrepayment()->getCertificationCode().isUsed());
  // A copy made afterwards carries the used state along, so copying cannot make a spent code valid
  // again.
  const Sale copy_of_redeemed(original);
  EXPECT_TRUE(copy.receivePrepaidItem("Cp9yA"));
  EXPECT_TRUE(
      copy_of_redeemed.getPrepayment()->getCertificationCode().isUsed());
}

TEST(SaleTest, CopyAssignmentGivesOwnPrepayment) {
  Sale source = Sale::createSaleForDvm(colaRequest(4), 3).first;
  // The returned text was dropped with the pair, so it is read back from the sale's prepayment.
  const std::string text =
      codeText(source.getPrepayment()->getCertificationCode());
  // The target starts as an ordinary sale with a total of 1500, so the assignment has to create a
  // prepayment as well as replace 1500 with 6000.
  Sale target = Sale::createStandaloneSale(colaRequest(1));
  target = source;
  ASSERT_NE(target.getPrepayment(), nullptr);
  EXPECT_NE(target.getPrepayment(), source.getPrepayment());
  EXPECT_EQ(target.getPrepayment()->getDvmId(), 3);
  EXPECT_EQ(target.getItemNum(), 4);
  EXPECT_EQ(target.getTotalPrice(), 6000);
  // Both calls succeed with the same text because each sale marks only its own code as used.
  EXPECT_TRUE(target.receivePrepaidItem(text));
  EXPECT_TRUE(source.receivePrepaidItem(text));
}

TEST(SaleTest, AssigningOrdinarySaleOverPrepaidLeavesNoPrepayment) {
  Sale target = Sale::createSaleUsingCertCode(colaRequest(2), "Cp9yA");
  const Sale ordinary = Sale::createStandaloneSale(
      SaleRequest{"02", 5, Item("02", "사이다", 1400)});
  // The old prepayment has to go, or the new sale, 5 units at 1400, could be redeemed with the
  // previous sale's code.
  target = ordinary;
  EXPECT_EQ(target.getPrepayment(), nullptr);
  EXPECT_FALSE(target.receivePrepaidItem("Cp9yA"));
  EXPECT_EQ(target.getItem().code, "02");
  EXPECT_EQ(target.getItemNum(), 5);
  EXPECT_EQ(target.getTotalPrice(), 7000);
}

TEST(SaleTest, SelfAssignmentChangesNothing) {
  Sale sale = Sale::createSaleUsingCertCode(colaRequest(2), "Cp9yA");
  const Prepayment* before = sale.getPrepayment();
  const std::string id = sale.getSaleId();
  // Going through a reference makes both sides of the assignment the same object.
  Sale& alias = sale;
  sale = alias;
  // An unchanged address means the prepayment was neither freed nor cloned.
  EXPECT_EQ(sale.getPrepayment(), before);
  EXPECT_EQ(sale.getSaleId(), id);
  EXPECT_EQ(sale.getTotalPrice(), 3000);
  EXPECT_TRUE(sale.receivePrepaidItem("Cp9yA"));
}

TEST(SaleTest, RestoreKeepsRecordedFieldsAndCopiesPrepayment) {
  Prepayment prepayment(2, CertificationCode("Rs7oR"));
  // The recorded total of 1 differs on purpose from 3 * 1400 = 4200, so a recalculated price would
  // show up.
  const Sale restored =
      Sale::restore("SALE_5", "Thu Jan  1 00:00:05 1970\n",
                    Item("02", "사이다", 1400), 3, 1, &prepayment);
  EXPECT_EQ(restored.getSaleId(), "SALE_5");
  EXPECT_EQ(restored.getSaleTime(), "Thu Jan  1 00:00:05 1970\n");
  EXPECT_EQ(restored.getItemNum(), 3);
  EXPECT_EQ(restored.getTotalPrice(), 1);
  ASSERT_NE(restored.getPrepayment(), nullptr);
  EXPECT_NE(restored.getPrepayment(), &prepayment);
  EXPECT_EQ(restored.getPrepayment()->getDvmId(), 2);
  // Redeeming the caller's prepayment must leave the restored sale's copy unused.
  EXPECT_TRUE(prepayment.isCertificationCode("Rs7oR"));
  EXPECT_FALSE(restored.getPrepayment()->getCertificationCode().isUsed());

  const Sale plain = Sale::restore("SALE_6", "t\n", Item("01", "콜라", 1500), 1,
                                   1500, nullptr);
  EXPECT_EQ(plain.getPrepayment(), nullptr);
}

}  // namespace

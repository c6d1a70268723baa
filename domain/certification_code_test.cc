/*
 * Covers codes from generation through redemption and copying, then the form check, then the same
 * rules seen through Prepayment. Fixed codes are used where a test needs known text, and generated
 * ones where only the form or self-consistency matters. The used flag is read between attempts, so
 * a refused attempt that still changed state would be caught.
 */
#include "domain/certification_code.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::string kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

TEST(CertificationCodeTest, GeneratedCodeIsFiveAlphabetCharacters) {
  const std::regex form("^[a-zA-Z0-9]{5}$");
  // The text is random, so one sample would prove little; 200 give a stray character or wrong
  // length a chance to show.
  for (int i = 0; i < 200; ++i) {
    const CertificationCode code;
    const std::string text = codeText(code);
    ASSERT_EQ(text.size(), 5u) << text;
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_TRUE(isWellFormedCode(text)) << text;
    EXPECT_FALSE(code.isUsed());
  }
}

// 3000 codes of five characters give 15000 draws over 62 symbols, about 240 for each, so a symbol
// that stays unseen points to a wrong index range rather than bad luck.
TEST(CertificationCodeTest, GenerationReachesWholeAlphabet) {
  std::set<char> seen;
  std::set<std::string> codes;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = codeText(CertificationCode());
    codes.insert(text);
    seen.insert(text.begin(), text.end());
  }
  EXPECT_EQ(seen, std::set<char>(kAlphabet.begin(), kAlphabet.end()));
  // More than one distinct text shows that the seed changes between constructions; uniqueness is
  // not claimed.
  EXPECT_GT(codes.size(), 1u);
}

TEST(CertificationCodeTest, GeneratedCodeIsRedeemedByItsOwnText) {
  CertificationCode code;
  const std::string text = codeText(code);
  EXPECT_TRUE(code.markUsed(text));
  EXPECT_TRUE(code.isUsed());
  EXPECT_FALSE(code.markUsed(text));
}

TEST(CertificationCodeTest, RedeemsOnceOnly) {
  CertificationCode code("aB3dE");
  EXPECT_FALSE(code.isUsed());
  EXPECT_TRUE(code.markUsed("aB3dE"));
  EXPECT_TRUE(code.isUsed());
  // Repeated attempts must neither succeed nor flip the flag back.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(code.markUsed("aB3dE"));
  EXPECT_TRUE(code.isUsed());
}

TEST(CertificationCodeTest, OtherTextsDoNotRedeemAndLeaveCodeRedeemable) {
  CertificationCode code("aB3dE");
  // The wrong texts vary letter case, length, surrounding blanks and a line end, so trimming or
  // case folding in the comparison would fail here. One object takes them in turn, and the final
  // redemption shows that failed attempts use nothing up.
  for (const char* wrong : {"ab3de", "AB3DE", "Ab3De", "aB3d", "aB3dEE",
                            " aB3dE", "aB3dE ", "aB3dE\n", "", "zzzzz"}) {
    EXPECT_FALSE(code.markUsed(wrong)) << '"' << wrong << '"';
    EXPECT_FALSE(code.isUsed()) << '"' << wrong << '"';
  }
  EXPECT_TRUE(code.markUsed("aB3dE"));
}

TEST(CertificationCodeTest, TextOfAnyFormIsTakenAsItIs) {
  // The constructor checks no form, so an empty code is a real code: empty text redeems it, once.
  CertificationCode empty("");
  EXPECT_FALSE(empty.markUsed(" "));
  EXPECT_TRUE(empty.markUsed(""));
  EXPECT_FALSE(empty.markUsed(""));

  const std::string odd = "not a code: 12;\xea\xb0\x80";
  CertificationCode long_code(odd);
  EXPECT_EQ(codeText(long_code), odd);
  // The first five characters of a longer code are not enough, since the whole text is compared.
  EXPECT_FALSE(long_code.markUsed(odd.substr(0, 5)));
  EXPECT_TRUE(long_code.markUsed(odd));
}

TEST(CertificationCodeTest, StreamsExactlyTheText) {
  std::ostringstream out;
  out << "[" << CertificationCode("Xy9z0") << "]";
  EXPECT_EQ(out.str(), "[Xy9z0]");

  // Redemption changes only the flag; the text must still print the same afterwards.
  CertificationCode used("Xy9z0");
  ASSERT_TRUE(used.markUsed("Xy9z0"));
  EXPECT_EQ(codeText(used), "Xy9z0");
  EXPECT_EQ(codeText(CertificationCode("")), "");
}

TEST(CertificationCodeTest, CopyBeforeRedemptionStaysRedeemable) {
  CertificationCode original("k2L9q");
  const CertificationCode copy = original;
  ASSERT_TRUE(original.markUsed("k2L9q"));
  EXPECT_FALSE(copy.isUsed());
  // markUsed is not const, so the const copy is copied again before it can be redeemed.
  CertificationCode copy_to_redeem = copy;
  EXPECT_TRUE(copy_to_redeem.markUsed("k2L9q"));
  // Redeeming the copy leaves the original as it was, already used.
  EXPECT_FALSE(original.markUsed("k2L9q"));
}

TEST(CertificationCodeTest, CopyAfterRedemptionIsRedeemed) {
  CertificationCode original("k2L9q");
  ASSERT_TRUE(original.markUsed("k2L9q"));
  CertificationCode copy(original);
  EXPECT_TRUE(copy.isUsed());
  EXPECT_FALSE(copy.markUsed("k2L9q"));

  // Assignment must replace both text and flag; the target starts unredeemed with another code, so
  // keeping either old value would show.
  CertificationCode assigned("other");
  assigned = original;
  EXPECT_TRUE(assigned.isUsed());
  EXPECT_EQ(codeText(assigned), "k2L9q");
  EXPECT_FALSE(assigned.markUsed("k2L9q"));
}

TEST(CertificationCodeTest, WellFormedTextTable) {
  struct Case {
    std::string text;
    bool wellFormed;
  };
  // Some entries are five bytes long on purpose, so they pass the length test and must fail on a
  // character. The one with a zero byte needs its explicit length, or it would shrink to "ab" and
  // fail on length instead.
  const Case cases[] = {
      {"abcde", true},
      {"ABCDE", true},
      {"01234", true},
      {"aZ9x0", true},
      {"", false},
      {"abcd", false},
      {"abcdef", false},
      {"abc-e", false},
      {"abc e", false},
      {"abcd\n", false},
      {"ab_de", false},
      {"ab[de", false},
      {"ab`de", false},
      {std::string("ab\0de", 5), false},
      {"abc\xc3\xa9", false},
      {"\xea\xb0\x80\xea\xb0", false},
  };
  const std::regex form("^[a-zA-Z0-9]{5}$");
  for (const Case& c : cases) {
    EXPECT_EQ(isWellFormedCode(c.text), c.wellFormed) << '"' << c.text << '"';
    // The same table is run through a regular expression, so the hand-written check and the
    // pattern used for generated codes cannot drift apart on these inputs.
    EXPECT_EQ(std::regex_match(c.text, form), c.wellFormed)
        << '"' << c.text << '"';
  }
}

TEST(PrepaymentTest, FromNumberGeneratesFreshCode) {
  const Prepayment prepayment(2);
  EXPECT_EQ(prepayment.getDvmId(), 2);
  EXPECT_TRUE(isWellFormedCode(codeText(prepayment.getCertificationCode())));
  EXPECT_FALSE(prepayment.getCertificationCode().isUsed());
}

TEST(PrepaymentTest, FromNumberAndCodeKeepsBoth) {
  Prepayment prepayment(0, CertificationCode("Qw3rT"));
  EXPECT_EQ(prepayment.getDvmId(), 0);
  EXPECT_EQ(codeText(prepayment.getCertificationCode()), "Qw3rT");
  EXPECT_FALSE(prepayment.getCertificationCode().isUsed());
}

// A prepayment built from an already redeemed code must not make it redeemable again.
TEST(PrepaymentTest, CopiesRedeemedFlagOfGivenCode) {
  CertificationCode redeemed("Qw3rT");
  ASSERT_TRUE(redeemed.markUsed("Qw3rT"));
  Prepayment prepayment(5, redeemed);
  EXPECT_TRUE(prepayment.getCertificationCode().isUsed());
  EXPECT_FALSE(prepayment.isCertificationCode("Qw3rT"));
}

TEST(PrepaymentTest, IsCertificationCodeRedeems) {
  Prepayment prepayment(3, CertificationCode("Qw3rT"));
  // A mismatch through the wrapper must leave the code open for the correct text that follows.
  EXPECT_FALSE(prepayment.isCertificationCode("qw3rt"));
  EXPECT_FALSE(prepayment.getCertificationCode().isUsed());
  EXPECT_TRUE(prepayment.isCertificationCode("Qw3rT"));
  EXPECT_TRUE(prepayment.getCertificationCode().isUsed());
  EXPECT_FALSE(prepayment.isCertificationCode("Qw3rT"));
  EXPECT_EQ(prepayment.getDvmId(), 3);
}

TEST(PrepaymentTest, CopiesAreRedeemedIndependently) {
  Prepayment original(3, CertificationCode("Qw3rT"));
  Prepayment copy(original);
  ASSERT_TRUE(original.isCertificationCode("Qw3rT"));
  EXPECT_FALSE(copy.getCertificationCode().isUsed());
  EXPECT_TRUE(copy.isCertificationCode("Qw3rT"));

  // The target begins with number 9 and a freshly generated code; both must give way to the
  // source's number and redeemed code.
  Prepayment assigned(9);
  assigned = original;
  EXPECT_EQ(assigned.getDvmId(), 3);
  EXPECT_FALSE(assigned.isCertificationCode("Qw3rT"));
}

}  // namespace

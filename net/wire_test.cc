/*
 * Pins the text format the machines exchange, from both ends: encoded messages are compared byte
 * for byte, hand-written text is decoded, and answers are written and read back. The framing tests
 * then fix when a partly received message counts as complete, which a reader has to know before it
 * decodes. A message is a run of name:value; fields, and the tests share no state, so each can run
 * alone. Much of the value lies in the odd inputs, which record how lenient the decoders are.
 */
#include "net/wire.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "core/other_dvm.h"

namespace {

// The longest item code a front end lets through fills the longest request
// that can carry it, between the largest machine numbers and count, to the
// last byte a machine reads.
TEST(WireRoom, LongestItemCodeFillsTheLongestRequest) {
  wire::PrepaymentRequest longest;
  longest.srcId = wire::machineId(INT_MAX);
  longest.dstId = wire::machineId(INT_MAX);
  longest.certCode = "aB3xZ";
  longest.itemCode = std::string(kMaxItemCodeBytes, 'x');
  longest.itemNum = INT_MAX;
  // Equality, not an upper bound: a longer field name, a new field or a larger kMaxItemCodeBytes
  // fails here until kMaxMessageBytes is changed with it.
  EXPECT_EQ(wire::encode(longest).size(), wire::kMaxMessageBytes);
  wire::StockQuestion question;
  question.srcId = longest.srcId;
  question.itemCode = longest.itemCode;
  question.itemNum = INT_MAX;
  // The question carries the same item code and number but no cert_code, and its dst_id is 0, so
  // it stays below the limit.
  EXPECT_LT(wire::encode(question).size(), wire::kMaxMessageBytes);
}

// Every message the machines exchange, byte for byte.
TEST(WireGolden, EncodesEveryMessageExactly) {
  wire::StockQuestion question;
  question.srcId = wire::machineId(1);
  question.itemCode = "01";
  question.itemNum = 3;

  const CheckStockResponse stock{2, "01", 3, 0, 0};

  wire::PrepaymentRequest prepay;
  prepay.srcId = wire::machineId(1);
  prepay.dstId = wire::machineId(12);
  prepay.certCode = "aB3xZ";
  prepay.itemCode = "02";
  prepay.itemNum = 2;

  const wire::ReplyHeader fromOne{"M1", "M2"};
  const askPrepaymentResponse accepted{"01", 3, true};
  // A negative number has to keep its sign on the wire, so -11 is expected as item_num:-11.
  const askPrepaymentResponse refused{"01", -11, false};

  const std::vector<std::pair<std::string, std::string>> golden = {
      {wire::encode(question),
       "msg_type:req_stock;src_id:M1;dst_id:0;item_code:01;item_num:3;"},
      {wire::encode(wire::ReplyHeader{"1", "M2"}, stock),
       "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:01;item_num:3;"
       "coor_x:0;coor_y:0;"},
      {wire::encode(prepay),
       "msg_type:req_prepay;src_id:M1;dst_id:M12;cert_code:aB3xZ;"
       "item_code:02;item_num:2;"},
      {wire::encode(fromOne, accepted),
       "msg_type:resp_prepay;src_id:M1;dst_id:M2;item_code:01;item_num:3;"
       "availability:T;"},
      {wire::encode(fromOne, refused),
       "msg_type:resp_prepay;src_id:M1;dst_id:M2;item_code:01;item_num:-11;"
       "availability:F;"},
      {wire::encode(wire::ErrorReply{}),
       "msg_type:error;detail:unknown_request;"},
  };
  // Text is compared whole, so field order, the M of a machine id and the closing semicolon are
  // all part of the contract.
  for (const auto& [encoded, text] : golden) EXPECT_EQ(encoded, text);
}

TEST(WireDecode, RequestsAsTheServerReadsThem) {
  // The number is read leniently: " 7x" gives 7, with the leading blank skipped and the trailing
  // letter ignored.
  const std::optional<wire::StockQuestion> question = wire::decodeStockQuestion(
      "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num: 7x;");
  ASSERT_TRUE(question);
  EXPECT_EQ(question->srcId, "M2");
  EXPECT_EQ(question->itemCode, "01");
  EXPECT_EQ(question->itemNum, 7);

  // An absent field does not fail the decoding. It leaves the default, 0 for the number and empty
  // text for the item.
  const std::optional<wire::StockQuestion> bare =
      wire::decodeStockQuestion("msg_type:req_stock;");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->itemNum, 0);
  EXPECT_EQ(bare->itemCode, "");

  // A number that is present but unreadable does fail: no digits, an empty value, or 99999999999,
  // which is beyond a 32-bit int. The last text shows that a good item_num cannot make up for a
  // bad one before it.
  for (const char* text :
       {"msg_type:req_stock;item_num:abc;", "msg_type:req_stock;item_num:;",
        "msg_type:req_stock;item_num:99999999999;",
        "msg_type:req_stock;item_num:x;item_num:3;"}) {
    EXPECT_FALSE(wire::decodeStockQuestion(text)) << text;
    EXPECT_FALSE(wire::decodePrepaymentRequest(text)) << text;
  }

  // When a readable field is repeated the last one counts: 4 and then 5 gives 5.
  const std::optional<wire::PrepaymentRequest> prepay =
      wire::decodePrepaymentRequest(
          "msg_type:req_prepay;src_id:M2;dst_id:M1;cert_code:aB3xZ;"
          "item_code:02;item_num:4;item_num:5;");
  ASSERT_TRUE(prepay);
  EXPECT_EQ(prepay->certCode, "aB3xZ");
  EXPECT_EQ(prepay->itemNum, 5);
}

TEST(WireDecode, RepliesAsTheAskingSideReadsThem) {
  const std::optional<CheckStockResponse> stock = wire::decodeStockAnswer(
      "msg_type:resp_stock;src_id:2;dst_id:M1;item_code:01;item_num:3;"
      "coor_x:0;coor_y:-4;");
  ASSERT_TRUE(stock);
  // dvmId comes from dst_id:M1, not from src_id:2.
  EXPECT_EQ(stock->dvmId, 1);
  EXPECT_EQ(stock->itemCode, "01");
  EXPECT_EQ(stock->itemNum, 3);
  EXPECT_EQ(stock->coorY, -4);

  // Answers are held to more than requests: an error message, an unreadable number, an empty
  // dst_id and a missing coor_y each make the whole answer unreadable.
  for (const char* unreadable :
       {"msg_type:error;detail:unknown_request;",
        "dst_id:M1;item_code:01;item_num:abc;coor_x:0;coor_y:0;",
        "dst_id:;item_code:01;item_num:1;coor_x:0;coor_y:0;",
        "dst_id:M1;item_code:01;item_num:1;coor_x:0;"}) {
    EXPECT_FALSE(wire::decodeStockAnswer(unreadable)) << unreadable;
  }

  struct Case {
    const char* text;
    // Empty means that the text must not decode at all, as opposed to decoding to false.
    std::optional<bool> availability;
  };
  // Only an exact capital T means yes. "t", "TRUE" and a missing availability read as no, while a
  // missing or oversized item_num makes the answer unreadable. The second row also shows that the
  // last field may lack its semicolon.
  const std::vector<Case> prepay = {
      {"msg_type:resp_prepay;item_code:01;item_num:3;availability:T;", true},
      {"msg_type:resp_prepay;item_num:3;availability:T", true},
      {"item_num:3;availability:t;", false},
      {"item_num:3;availability:TRUE;", false},
      {"item_num:3;", false},
      {"availability:T;", std::nullopt},
      {"item_num:99999999999;availability:T;", std::nullopt},
  };
  for (const Case& c : prepay) {
    const std::optional<askPrepaymentResponse> read =
        wire::decodePrepaymentAnswer(c.text);
    // This must stop the test on a mismatch, because the comparison below reads *c.availability,
    // which needs a value.
    ASSERT_EQ(read.has_value(), c.availability.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(read->availability, *c.availability) << c.text;
    }
  }
}

// An answer read back is the one written, its dvmId the number of the
// dst_id it was written with.
TEST(WireDecode, WhatIsEncodedReadsBackEqual) {
  // Both ends of the int range make the round trip. The lowest is written as -2147483647 - 1
  // because 2147483648 is not an int literal that could be negated.
  const CheckStockResponse stock{3, "05", 2147483647, -2147483647 - 1, 9};
  const std::optional<CheckStockResponse> back = wire::decodeStockAnswer(
      wire::encode(wire::ReplyHeader{"7", "M3"}, stock));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dvmId, stock.dvmId);
  EXPECT_EQ(back->itemCode, stock.itemCode);
  EXPECT_EQ(back->itemNum, stock.itemNum);
  EXPECT_EQ(back->coorX, stock.coorX);
  EXPECT_EQ(back->coorY, stock.coorY);
  const askPrepaymentResponse prepaid{"05", 4, true};
  const std::optional<askPrepaymentResponse> read =
      wire::decodePrepaymentAnswer(
          wire::encode(wire::ReplyHeader{"M7", "M3"}, prepaid));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->itemCode, prepaid.itemCode);
  EXPECT_EQ(read->itemNum, prepaid.itemNum);
  EXPECT_TRUE(read->availability);
}

TEST(WireFraming, RequestsAreCompleteOnceEveryFieldTheyNeedIsEnded) {
  struct Case {
    const char* text;
    bool complete;
  };
  // A value without its semicolon may still grow, since item_num:1 can be the start of
  // item_num:10, so it leaves the request incomplete. Field order is free and dst_id is not needed
  // for a stock question, but a prepayment also waits for cert_code. An unknown msg_type is
  // complete once ended, as no further field is awaited.
  const std::vector<Case> cases = {
      {"msg_type:req_stock;src_id:M1;dst_id:0;item_code:01;item_num:3;", true},
      {"msg_type:req_stock;src_id:M1;dst_id:0;item_code:01;item_num:3", false},
      {"msg_type:req_stock;src_id:M1;dst_id:0;item_code:01;item_num:1", false},
      {"msg_type:req_stock;src_id:M1;item_code:01;", false},
      {"msg_type:req_st", false},
      {"item_num:3;src_id:M1;item_code:01;msg_type:req_stock;", true},
      {"msg_type:req_prepay;src_id:M1;dst_id:M2;item_code:01;item_num:10;",
       false},
      {"msg_type:req_prepay;src_id:M1;dst_id:M2;cert_code:aB3xZ;"
       "item_code:01;item_num:10;",
       true},
      {"hello", false},
      {"msg_type:hello;", true},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire::isCompleteRequest(c.text), c.complete) << c.text;
  }
}

TEST(WireFraming, RepliesAreCompleteOnceWhatTheAskerReadsIsEnded) {
  using wire::ReplyKind;
  EXPECT_TRUE(wire::isCompleteReply(
      ReplyKind::kStockAnswer,
      "msg_type:resp_stock;src_id:2;dst_id:M1;item_code:01;item_num:3;"
      "coor_x:0;coor_y:0;"));
  EXPECT_FALSE(wire::isCompleteReply(
      ReplyKind::kStockAnswer,
      "msg_type:resp_stock;src_id:2;dst_id:M1;item_code:01;item_num:3;"
      "coor_x:0;coor_y:0"));
  // An error message ends the wait at once, though it has none of the fields of a prepayment
  // answer.
  EXPECT_TRUE(wire::isCompleteReply(ReplyKind::kPrepaymentAnswer,
                                    "msg_type:error;detail:unknown_request;"));
  // Here item_num is not ended and availability has not come, so reading on is the only right
  // choice.
  EXPECT_FALSE(wire::isCompleteReply(
      ReplyKind::kPrepaymentAnswer,
      "msg_type:resp_prepay;src_id:M2;dst_id:M1;item_code:01;item_num:1"));
  EXPECT_TRUE(wire::isCompleteReply(
      ReplyKind::kPrepaymentAnswer,
      "msg_type:resp_prepay;src_id:M2;dst_id:M1;item_code:01;item_num:10;"
      "availability:T;"));
}

}  // namespace

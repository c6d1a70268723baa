#include "net/peer_client.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/fake_peer.h"
#include "tests/test_support.h"

namespace {

OtherDVM peerAt(int port, int timeoutMs = 2000) {
  return OtherDVM(2, Location(3, 4), "127.0.0.1", port, timeoutMs);
}

void expectEmpty(const CheckStockResponse& response) {
  EXPECT_EQ(response.dvmId, 0);
  EXPECT_EQ(response.itemCode, "");
  EXPECT_EQ(response.itemNum, 0);
  EXPECT_EQ(response.coorX, 0);
  EXPECT_EQ(response.coorY, 0);
}

void expectEmpty(const askPrepaymentResponse& response) {
  EXPECT_EQ(response.itemCode, "");
  EXPECT_EQ(response.itemNum, 0);
  EXPECT_FALSE(response.availability);
}

const CheckStockRequest kStockRequest{"01", 3};
const askPrepaymentRequest kPrepayRequest{"01", 3, "Ab3dE"};

const char kStockAnswer[] =
    "msg_type:resp_stock;src_id:2;dst_id:M1;item_code:01;item_num:3;"
    "coor_x:0;coor_y:0;";
const char kPrepayAnswer[] =
    "msg_type:resp_prepay;src_id:M2;dst_id:M1;item_code:01;item_num:3;"
    "availability:T;";

TEST(PeerClientText, StockQuestionIsExact) {
  EXPECT_EQ(writeStockQuestion({"01", 3}, 1),
            "msg_type:req_stock;src_id:M1;dst_id:0;item_code:01;item_num:3;");
  EXPECT_EQ(writeStockQuestion({"1", -2}, 12),
            "msg_type:req_stock;src_id:M12;dst_id:0;item_code:1;item_num:-2;");
}

TEST(PeerClientText, PrepaymentRequestPutsCertCodeFirst) {
  EXPECT_EQ(writePrepaymentRequest({"02", 2, "aB3xZ"}, 1, 12),
            "msg_type:req_prepay;src_id:M1;dst_id:M12;cert_code:aB3xZ;"
            "item_code:02;item_num:2;");
}

struct StockAnswerCase {
  std::string reply;
  int dvmId;
  std::string itemCode;
  int itemNum;
  int coorX;
  int coorY;
};

TEST(PeerClientReadStockAnswer, ReadsNumbersByStoiRules) {
  const std::vector<StockAnswerCase> cases = {
      {kStockAnswer, 1, "01", 3, 0, 0},
      {"dst_id:M7;item_code:02;item_num:3abc;coor_x: 7;coor_y:-2;", 7, "02", 3,
       7, -2},
      {"dst_id:M1;item_code:01;item_num: 7;coor_x:+5;coor_y:012;", 1, "01", 7,
       5, 12},
      {"dst_id:M12x;item_num:1;coor_x:0;coor_y:0;", 12, "", 1, 0, 0},
      {"src_id:9;dst_id:X5;item_num:2;coor_x:1;coor_y:1;", 5, "", 2, 1, 1},
  };
  for (const StockAnswerCase& c : cases) {
    const CheckStockResponse response = readStockAnswer(c.reply);
    EXPECT_EQ(response.dvmId, c.dvmId) << c.reply;
    EXPECT_EQ(response.itemCode, c.itemCode) << c.reply;
    EXPECT_EQ(response.itemNum, c.itemNum) << c.reply;
    EXPECT_EQ(response.coorX, c.coorX) << c.reply;
    EXPECT_EQ(response.coorY, c.coorY) << c.reply;
  }
}

TEST(PeerClientReadStockAnswer, ThrowsForValuesThatDoNotConvert) {
  const std::vector<std::string> invalid = {
      "dst_id:M1;item_num:abc;coor_x:0;coor_y:0;",
      "dst_id:M1;coor_x:0;coor_y:0;",
      "dst_id:M1;item_num:;coor_x:0;coor_y:0;",
      "dst_id:M1;item_num:3;coor_y:0;",
      "dst_id:M;item_num:3;coor_x:0;coor_y:0;",
  };
  for (const std::string& reply : invalid) {
    EXPECT_THROW(readStockAnswer(reply), std::invalid_argument) << reply;
  }
  const std::vector<std::string> outOfRange = {
      "msg_type:error;detail:unknown_request;",
      "garbage",
      "dst_id:;item_num:3;coor_x:0;coor_y:0;",
      "dst_id:M1;item_num:99999999999;coor_x:0;coor_y:0;",
      "dst_id:M1;item_num:3;coor_x:0;coor_y:-2147483649;",
      "dst_id:M2147483648;item_num:3;coor_x:0;coor_y:0;",
  };
  for (const std::string& reply : outOfRange) {
    EXPECT_THROW(readStockAnswer(reply), std::out_of_range) << reply;
  }
}

TEST(PeerClientReadPrepaymentAnswer, AvailableOnlyForExactlyT) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"availability:T;", true},
      {"availability:F;", false},
      {"availability:t;", false},
      {"availability:TRUE;", false},
      {"availability:;", false},
      {"availability: T;", false},
      {"", false},
      {"availability:F;availability:T", true},
  };
  for (const auto& [tail, available] : cases) {
    const std::string reply =
        "msg_type:resp_prepay;src_id:M2;dst_id:M1;item_code:02;item_num:4;" +
        tail;
    const askPrepaymentResponse response = readPrepaymentAnswer(reply);
    EXPECT_EQ(response.availability, available) << reply;
    EXPECT_EQ(response.itemCode, "02") << reply;
    EXPECT_EQ(response.itemNum, 4) << reply;
  }
}

TEST(PeerClientReadPrepaymentAnswer, ThrowsForItemNumThatDoesNotConvert) {
  EXPECT_THROW(readPrepaymentAnswer("msg_type:error;detail:unknown_request;"),
               std::invalid_argument);
  EXPECT_THROW(readPrepaymentAnswer("item_num:x;availability:T;"),
               std::invalid_argument);
  EXPECT_THROW(readPrepaymentAnswer("item_num:4294967296;availability:T;"),
               std::out_of_range);
}

TEST(PeerClientExchange, AsksAndReadsTheAnswer) {
  FakePeer stockPeer(kStockAnswer);
  const CheckStockResponse stock =
      peerAt(stockPeer.port()).findAvailableStocks(kStockRequest, 1);
  EXPECT_EQ(stock.dvmId, 1);
  EXPECT_EQ(stock.itemCode, "01");
  EXPECT_EQ(stock.itemNum, 3);
  EXPECT_EQ(stockPeer.requests(),
            std::vector<std::string>{
                "msg_type:req_stock;src_id:M1;dst_id:0;item_code:01;"
                "item_num:3;"});

  FakePeer prepayPeer(kPrepayAnswer);
  const askPrepaymentResponse prepay =
      OtherDVM(12, Location(3, 4), "127.0.0.1", prepayPeer.port())
          .askForPrepayment(kPrepayRequest, 1);
  EXPECT_TRUE(prepay.availability);
  EXPECT_EQ(prepay.itemCode, "01");
  EXPECT_EQ(prepay.itemNum, 3);
  EXPECT_EQ(prepayPeer.requests(),
            std::vector<std::string>{
                "msg_type:req_prepay;src_id:M1;dst_id:M12;cert_code:Ab3dE;"
                "item_code:01;item_num:3;"});
}

TEST(PeerClientExchange, RefusedConnectionGivesAllEmpty) {
  const OtherDVM nobody = peerAt(closedPort());
  {
    CerrCapture err;
    expectEmpty(nobody.findAvailableStocks(kStockRequest, 1));
    EXPECT_EQ(err.text(), "Connection failed\n");
  }
  {
    CerrCapture err;
    expectEmpty(nobody.askForPrepayment(kPrepayRequest, 1));
    EXPECT_EQ(err.text(), "Connection failed\n");
  }
  {
    CerrCapture err;
    int sock = -1;
    EXPECT_FALSE(OtherDVM(2, Location(0, 0), "no.such.address", 9)
                     .establishConnection(sock));
    EXPECT_EQ(err.text(), "Connection failed\n");
  }
}

TEST(PeerClientExchange, PeerThatClosesGivesFailedToReceive) {
  FakePeer peer(FakePeer::Mode::kCloseAtOnce, nullptr);
  const OtherDVM other = peerAt(peer.port());
  {
    CerrCapture err;
    expectEmpty(other.findAvailableStocks(kStockRequest, 1));
    EXPECT_EQ(err.text(), "Failed to receive response\n");
  }
  {
    CerrCapture err;
    expectEmpty(other.askForPrepayment(kPrepayRequest, 1));
    EXPECT_EQ(err.text(), "Failed to receive response\n");
  }
}

TEST(PeerClientExchange, SilentPeerGivesUpAfterTheTimeLimit) {
  FakePeer peer(FakePeer::Mode::kSilent, nullptr);
  const OtherDVM other = peerAt(peer.port(), 200);
  const auto start = std::chrono::steady_clock::now();
  {
    CerrCapture err;
    expectEmpty(other.findAvailableStocks(kStockRequest, 1));
    EXPECT_EQ(err.text(), "Failed to receive response\n");
  }
  {
    CerrCapture err;
    expectEmpty(other.askForPrepayment(kPrepayRequest, 1));
    EXPECT_EQ(err.text(), "Failed to receive response\n");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST(PeerClientExchange, UnreadableAnswersThrow) {
  FakePeer errorPeer("msg_type:error;detail:unknown_request;");
  EXPECT_THROW(peerAt(errorPeer.port()).findAvailableStocks(kStockRequest, 1),
               std::out_of_range);
  EXPECT_THROW(peerAt(errorPeer.port()).askForPrepayment(kPrepayRequest, 1),
               std::invalid_argument);
  FakePeer garbagePeer("hello");
  EXPECT_THROW(peerAt(garbagePeer.port()).findAvailableStocks(kStockRequest, 1),
               std::out_of_range);
  FakePeer lettersPeer("dst_id:M1;item_num:lots;coor_x:0;coor_y:0;");
  EXPECT_THROW(peerAt(lettersPeer.port()).findAvailableStocks(kStockRequest, 1),
               std::invalid_argument);
}

TEST(PeerClientExchange, ReadsOnlyTheFirst1024Bytes) {
  const std::string padding = "pad:" + std::string(1100, 'x') + ";";
  FakePeer stockPeer("dst_id:M1;item_code:01;item_num:7;coor_x:0;coor_y:0;" +
                     padding + "item_num:9;");
  EXPECT_EQ(
      peerAt(stockPeer.port()).findAvailableStocks(kStockRequest, 1).itemNum,
      7);
  FakePeer prepayPeer("item_code:01;item_num:3;availability:F;" + padding +
                      "availability:T;");
  EXPECT_FALSE(peerAt(prepayPeer.port())
                   .askForPrepayment(kPrepayRequest, 1)
                   .availability);
}

TEST(PeerClientExchange, ReadsOnlyTheFirstPieceOfASlowReply) {
  const std::string padding = "pad:" + std::string(120, 'x') + ";";
  const std::string stockReply = padding + kStockAnswer;
  FakePeer stockPeer(FakePeer::Mode::kReplyInPieces,
                     [stockReply](const std::string&) { return stockReply; });
  EXPECT_THROW(peerAt(stockPeer.port()).findAvailableStocks(kStockRequest, 1),
               std::out_of_range);
  const std::string prepayReply = padding + kPrepayAnswer;
  FakePeer prepayPeer(
      FakePeer::Mode::kReplyInPieces,
      [prepayReply](const std::string&) { return prepayReply; });
  EXPECT_THROW(peerAt(prepayPeer.port()).askForPrepayment(kPrepayRequest, 1),
               std::invalid_argument);
}

int openDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

TEST(PeerClientExchange, ClosesItsSocketOnEveryPath) {
  const int before = openDescriptors();
  ASSERT_GT(before, 0);
  {
    CerrCapture err;
    auto good = std::make_unique<FakePeer>(kStockAnswer);
    auto closing =
        std::make_unique<FakePeer>(FakePeer::Mode::kCloseAtOnce, nullptr);
    auto garbage = std::make_unique<FakePeer>("hello");
    const int refused = closedPort();
    for (int round = 0; round < 5; ++round) {
      peerAt(good->port()).findAvailableStocks(kStockRequest, 1);
      peerAt(good->port()).askForPrepayment(kPrepayRequest, 1);
      peerAt(closing->port()).findAvailableStocks(kStockRequest, 1);
      peerAt(refused).askForPrepayment(kPrepayRequest, 1);
      EXPECT_ANY_THROW(
          peerAt(garbage->port()).findAvailableStocks(kStockRequest, 1));
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace

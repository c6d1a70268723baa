/*
 * Runs the blocking peer link against fake peers on the loopback address and checks both what it
 * sends and what it reports back. Canned replies are built with the wire codec, the link asks its
 * question, and the returned status and fields are compared. Failures come from a refused port, a
 * peer that closes, one that stays quiet and replies that do not decode. The last test counts
 * descriptors through /proc, so it needs Linux.
 */
#include "net/peer_client.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/wire.h"
#include "tests/fake_peer.h"
#include "tests/test_support.h"

namespace {

using Link = BlockingPeerLink;

// The silent case passes 200 ms instead of the default 2000, since that test has to wait the limit
// out for both questions.
OtherDVM peerAt(int port, int timeoutMs = 2000, int dvmId = 2) {
  return OtherDVM(dvmId, Location(3, 4), "127.0.0.1", port, timeoutMs);
}

const CheckStockRequest kStockRequest{"01", 3};
const askPrepaymentRequest kPrepayRequest{"01", 3, "Ab3dE"};

// The sender is the bare number 2 here but M2 in the prepayment answer below; the request handler
// writes the two kinds the same way.
std::string stockAnswerText() {
  wire::StockAnswer answer;
  answer.srcId = "2";
  answer.dstId = "M1";
  answer.itemCode = "01";
  answer.itemNum = 3;
  return wire::encode(answer);
}

std::string prepayAnswerText() {
  wire::PrepaymentAnswer answer;
  answer.srcId = "M2";
  answer.dstId = "M1";
  answer.itemCode = "01";
  answer.itemNum = 3;
  answer.availability = true;
  return wire::encode(answer);
}

// An empty result becomes a default StockAnswer, so the caller compares a status instead of
// reading an element that is not there.
StockAnswer askOne(Link& link, const OtherDVM& peer) {
  const std::vector<StockAnswer> answers =
      link.askStock({peer}, kStockRequest, 1);
  return answers.empty() ? StockAnswer() : answers[0];
}

TEST(PeerLinkExchange, AsksAndReadsTheAnswer) {
  Link link;
  FakePeer stockPeer(stockAnswerText());
  const StockAnswer stock = askOne(link, peerAt(stockPeer.port()));
  ASSERT_EQ(stock.status, ExchangeStatus::kAnswered);
  // The reply comes from 2 and is addressed to M1; the response carries 1, the asker's number and
  // not the sender's.
  EXPECT_EQ(stock.response.dvmId, 1);
  EXPECT_EQ(stock.response.itemCode, "01");
  EXPECT_EQ(stock.response.itemNum, 3);
  wire::StockQuestion question;
  question.srcId = "M1";
  question.itemCode = "01";
  question.itemNum = 3;
  EXPECT_EQ(stockPeer.requests(),
            std::vector<std::string>{wire::encode(question)});

  FakePeer prepayPeer(prepayAnswerText());
  const PrepaymentAnswer prepay = link.askPrepayment(
      peerAt(prepayPeer.port(), 2000, 12), kPrepayRequest, 1);
  ASSERT_EQ(prepay.status, ExchangeStatus::kAnswered);
  EXPECT_TRUE(prepay.response.availability);
  EXPECT_EQ(prepay.response.itemNum, 3);
  // Written out in full, so that field order and id format are pinned without the codec's help:
  // peer 12 must appear as M12.
  EXPECT_EQ(prepayPeer.requests(),
            std::vector<std::string>{
                "msg_type:req_prepay;src_id:M1;dst_id:M12;cert_code:Ab3dE;"
                "item_code:01;item_num:3;"});
}

TEST(PeerLinkExchange, FailuresAreReportedAsStatuses) {
  Link link;
  FakePeer closing(FakePeer::Mode::kCloseAtOnce, nullptr);
  FakePeer silent(FakePeer::Mode::kSilent, nullptr);
  FakePeer errorPeer(wire::encode(wire::ErrorReply{}));
  FakePeer garbage("hello");
  FakePeer letters("dst_id:M1;item_num:lots;coor_x:0;coor_y:0;");
  struct Case {
    const char* name;
    OtherDVM peer;
    ExchangeStatus stock;
    ExchangeStatus prepay;
  };
  // Closing without a byte and letting the limit pass both give kSilent. Bytes that are not the
  // answer asked for give kUnreadable, and that includes a well-formed error reply and a count
  // such as "lots".
  const std::vector<Case> cases = {
      {"refused", peerAt(closedPort()), ExchangeStatus::kRefused,
       ExchangeStatus::kRefused},
      {"closes at once", peerAt(closing.port()), ExchangeStatus::kSilent,
       ExchangeStatus::kSilent},
      {"silent", peerAt(silent.port(), 200), ExchangeStatus::kSilent,
       ExchangeStatus::kSilent},
      {"error reply", peerAt(errorPeer.port()), ExchangeStatus::kUnreadable,
       ExchangeStatus::kUnreadable},
      {"garbage", peerAt(garbage.port()), ExchangeStatus::kUnreadable,
       ExchangeStatus::kUnreadable},
      {"letters", peerAt(letters.port()), ExchangeStatus::kUnreadable,
       ExchangeStatus::kUnreadable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(askOne(link, c.peer).status, c.stock) << c.name;
    EXPECT_EQ(link.askPrepayment(c.peer, kPrepayRequest, 1).status, c.prepay)
        << c.name;
  }
}

TEST(PeerLinkExchange, AnswersComeBackInPeerOrder) {
  Link link;
  FakePeer good(stockAnswerText());
  // Refused peers stand on both sides of the one that answers, so a dropped or reordered result
  // would move kAnswered away from index 1.
  const std::vector<StockAnswer> answers = link.askStock(
      {peerAt(closedPort()), peerAt(good.port()), peerAt(closedPort())},
      kStockRequest, 1);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].status, ExchangeStatus::kRefused);
  EXPECT_EQ(answers[1].status, ExchangeStatus::kAnswered);
  EXPECT_EQ(answers[2].status, ExchangeStatus::kRefused);
}

// The count includes the "." and ".." entries and the descriptor opendir() itself holds, so only
// the difference between two calls means anything. Returns -1 when the directory cannot be opened.
int openDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

TEST(PeerLinkExchange, ClosesItsSocketOnEveryPath) {
  Link link;
  const int before = openDescriptors();
  ASSERT_GT(before, 0);
  {
    // The fakes live in an inner scope so that descriptors of their own are gone before the second
    // count.
    auto good = std::make_unique<FakePeer>(stockAnswerText());
    auto closing =
        std::make_unique<FakePeer>(FakePeer::Mode::kCloseAtOnce, nullptr);
    auto garbage = std::make_unique<FakePeer>("hello");
    const int refused = closedPort();
    // A descriptor leaked on one path would leave the count five higher after five rounds, clear
    // of any chance difference of one.
    for (int round = 0; round < 5; ++round) {
      askOne(link, peerAt(good->port()));
      // This peer sends a stock answer, so the prepayment question gets a reply of the other kind.
      link.askPrepayment(peerAt(good->port()), kPrepayRequest, 1);
      askOne(link, peerAt(closing->port()));
      link.askPrepayment(peerAt(refused), kPrepayRequest, 1);
      EXPECT_EQ(askOne(link, peerAt(garbage->port())).status,
                ExchangeStatus::kUnreadable);
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace

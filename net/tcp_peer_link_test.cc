/*
 * Runs TcpPeerLink over real loopback sockets and checks, for one kind of peer behaviour after
 * another, the status, the decoded answer, the time taken and the bytes that reached the peer.
 * Peers that only follow a script are FakePeer objects. Where a test has to hold a connection and
 * see how it ends, it accepts on a Listener, often in a second thread, and later reads the
 * accepted socket until an error shows a reset. Expected texts come from the wire encoders or are
 * spelled out in full. Times are checked against bounds, not exact values.
 */
#include "net/tcp_peer_link.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/socket.h"
#include "net/wire.h"
#include "tests/fake_peer.h"
#include "tests/test_socket.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// What machine `id` answers to machine 1's stock question for 01 x 3.
std::string stockAnswerFrom(int id, int count) {
  // The coordinates are id and -id, so an answer can be traced to its peer: id 2 gives coor_x 2
  // and coor_y -2, which also covers a negative number.
  return wire::encode(wire::ReplyHeader{std::to_string(id), "M1"},
                      CheckStockResponse{1, "01", count, id, -id});
}

// dstId keeps its default, so the text is the same whichever peer is asked and one expected string
// serves for all of them.
std::string stockQuestion() {
  wire::StockQuestion question;
  question.srcId = "M1";
  question.itemCode = "01";
  question.itemNum = 3;
  return wire::encode(question);
}

// A loopback port whose listen queue is full, so that a connection attempt
// is never answered. Owns its sockets.
class FullListener {
 public:
  // The zeroed address has port 0, so the kernel picks a free port; getsockname writes it back
  // into `address`, which the filler then connects to. With a backlog of 0 Linux still queues one
  // finished connection. The filler takes that place and nobody accepts it, so later handshakes
  // get no reply.
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof(address);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // The kernel reports the port in network byte order, while port() gives it in host order.
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listener_);
  }
  // A copy would close the same two descriptors a second time.
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

OtherDVM peerAt(int id, int port, int timeoutMs) {
  return OtherDVM(id, Location(id, id), "127.0.0.1", port, timeoutMs);
}

// Peers that end in different ways share one askStock call. Answer i must belong to peer i,
// although the refused one ends at once and the silent one only at the limit.
TEST(TcpPeerLink, AsksEveryPeerAtOnceAndAnswersInTheirOrder) {
  constexpr int kLimitMs = 1500;
  FakePeer fast(stockAnswerFrom(2, 3));
  // Every key that a stock answer needs is there, so the reply counts as complete; it fails only
  // when "x" does not convert to a number.
  FakePeer unreadable(
      "msg_type:resp_stock;src_id:3;dst_id:M1;item_code:01;item_num:x;"
      "coor_x:0;coor_y:0;");
  // The error reply is complete for either kind of question but carries none of the numbers of a
  // stock answer, so it too ends as unreadable.
  FakePeer errorReply("msg_type:error;detail:unknown_request;");
  // A peer that closes without sending a byte is expected to count as silent, like one that keeps
  // the connection and says nothing.
  FakePeer closing(FakePeer::Mode::kCloseAtOnce,
                   [](const std::string&) { return std::string(); });
  FakePeer pieces(FakePeer::Mode::kReplyInPieces,
                  [](const std::string&) { return stockAnswerFrom(6, 0); });
  FakePeer silent(FakePeer::Mode::kSilent,
                  [](const std::string&) { return std::string(); });
  FullListener full;
  struct Expected {
    int port;
    ExchangeStatus status;
  };
  // Three of these look alike but differ in how far they get: refused means the machine turned the
  // connection down, unreachable means the handshake was never answered, and silent means a
  // connection was made but brought no reply.
  const std::vector<Expected> expected = {
      {fast.port(), ExchangeStatus::kAnswered},
      {unreadable.port(), ExchangeStatus::kUnreadable},
      {errorReply.port(), ExchangeStatus::kUnreadable},
      {closedPort(), ExchangeStatus::kRefused},
      {closing.port(), ExchangeStatus::kSilent},
      {pieces.port(), ExchangeStatus::kAnswered},
      {silent.port(), ExchangeStatus::kSilent},
      {full.port(), ExchangeStatus::kUnreachable},
  };
  std::vector<OtherDVM> peers;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Ids start at 2 in the order of `expected`, so `pieces` at index 5 is machine 6, the number
    // its answer carries. The first peer has a limit of 100 ms and the others 1500 ms, so the
    // round has to cope with unequal limits.
    peers.push_back(peerAt(static_cast<int>(i) + 2, expected[i].port,
                           i == 0 ? 100 : kLimitMs));
  }

  TcpPeerLink link;
  const auto start = SteadyClock::now();
  const std::vector<StockAnswer> answers = link.askStock(peers, {"01", 3}, 1);
  const auto took = SteadyClock::now() - start;

  ASSERT_EQ(answers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // One side is a std::string, so the names are compared as text, and a mismatch prints words
    // instead of enum numbers.
    EXPECT_EQ(exchangeStatusName(answers[i].status),
              std::string(exchangeStatusName(expected[i].status)))
        << "peer " << i;
  }
  // dvmId is the number of the dst_id the answer carries.
  EXPECT_EQ(answers[0].response.dvmId, 1);
  EXPECT_EQ(answers[0].response.itemCode, "01");
  EXPECT_EQ(answers[0].response.itemNum, 3);
  EXPECT_EQ(answers[0].response.coorX, 2);
  EXPECT_EQ(answers[0].response.coorY, -2);
  // A stock of 0 is an answer like any other. The 6 shows that a reply sent in pieces was put
  // together again and kept its place.
  EXPECT_EQ(answers[5].response.itemNum, 0);
  EXPECT_EQ(answers[5].response.coorX, 6);
  // `elapsed` belongs to the single exchange: the fast peer's time must not be stretched to that
  // of the whole round.
  EXPECT_LT(answers[0].elapsed, answers[6].elapsed);
  // Each of these peers must have got the question exactly once and whole; even the one that stays
  // silent for 1500 ms is not asked again.
  for (const FakePeer* peer : {&fast, &unreadable, &pieces, &silent}) {
    EXPECT_EQ(peer->requests(), std::vector<std::string>{stockQuestion()});
  }
  // One time limit for the round (the largest), not one per silent peer.
  EXPECT_LT(took, std::chrono::milliseconds(3 * kLimitMs));
}

// One peer answers and five stay silent for 300 ms each. Waiting for them in turn would take 1500
// ms, over the 900 ms allowed, while a shared wait takes about 300 ms.
TEST(TcpPeerLink, SilentPeersCostOneTimeLimitTogether) {
  constexpr int kLimitMs = 300;
  std::vector<std::unique_ptr<FakePeer>> fakes;
  std::vector<OtherDVM> peers;
  for (int i = 0; i < 6; ++i) {
    // The vector holds pointers, so each fake keeps its address while the vector grows, and all of
    // them live until the test ends.
    fakes.push_back(i == 0 ? std::make_unique<FakePeer>(stockAnswerFrom(2, 3))
                           : std::make_unique<FakePeer>(
                                 FakePeer::Mode::kSilent,
                                 [](const std::string&) { return ""; }));
    peers.push_back(peerAt(i + 2, fakes.back()->port(), kLimitMs));
  }
  TcpPeerLink link;
  const auto start = SteadyClock::now();
  const std::vector<StockAnswer> answers = link.askStock(peers, {"01", 3}, 1);
  const auto took = SteadyClock::now() - start;
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0].status, ExchangeStatus::kAnswered);
  for (int i = 1; i < 6; ++i) {
    EXPECT_EQ(answers[i].status, ExchangeStatus::kSilent) << i;
  }
  // Five silent peers asked one after the other would take 5 limits.
  EXPECT_LT(took, std::chrono::milliseconds(3 * kLimitMs));
  // With no peers there is nothing to wait for, and the result is empty rather than an error.
  EXPECT_TRUE(link.askStock({}, {"01", 3}, 1).empty());
}

TEST(TcpPeerLink, AsksForAPrepayment) {
  const std::string accepted =
      "msg_type:resp_prepay;src_id:M4;dst_id:M1;item_code:02;item_num:2;"
      "availability:T;";
  FakePeer yes(accepted);
  // item_num is present with nothing after its colon. That must end as unreadable and must not
  // pass as a count of 0.
  FakePeer unreadable(
      "msg_type:resp_prepay;src_id:M4;dst_id:M1;item_code:02;item_num:;"
      "availability:T;");
  TcpPeerLink link;
  const askPrepaymentRequest request{"02", 2, "aB3dE"};

  const PrepaymentAnswer answer = link.askPrepayment(
      peerAt(4, yes.port(), 2000), request, 1, HedgeDelays{});
  EXPECT_EQ(answer.status, ExchangeStatus::kAnswered);
  EXPECT_EQ(answer.response.itemCode, "02");
  EXPECT_EQ(answer.response.itemNum, 2);
  EXPECT_TRUE(answer.response.availability);
  // src_id comes from the machine number 1 given as the third argument, dst_id from the peer's id
  // 4. Unlike a stock question, the request names its receiver and carries a cert_code.
  EXPECT_EQ(yes.requests(),
            std::vector<std::string>{
                "msg_type:req_prepay;src_id:M1;dst_id:M4;cert_code:aB3dE;"
                "item_code:02;item_num:2;"});

  EXPECT_EQ(link.askPrepayment(peerAt(4, unreadable.port(), 2000), request, 1,
                               HedgeDelays{})
                .status,
            ExchangeStatus::kUnreadable);
  EXPECT_EQ(link.askPrepayment(peerAt(4, closedPort(), 2000), request, 1,
                               HedgeDelays{})
                .status,
            ExchangeStatus::kRefused);
}

// An exchange given up at its time limit ends with a reset, so that a peer
// that answers late learns that nobody waits; the connection comes from the
// link's source address.
TEST(TcpPeerLink, GivesUpWithAResetFromItsSourceAddress) {
  Listener listener;
  ASSERT_EQ(listener.open("127.0.0.1", 0), Listener::Status::kListening);
  std::string peerIp;
  int accepted = -1;
  // The thread writes `accepted` and `peerIp` without a lock, so both may be read only after the
  // join.
  std::thread server([&] { accepted = listener.accept(&peerIp); });
  TcpPeerLink link("127.0.0.3");
  const askPrepaymentRequest request{"02", 2, "aB3dE"};
  const PrepaymentAnswer answer = link.askPrepayment(
      peerAt(4, listener.port(), 200), request, 1, HedgeDelays{});
  // The join comes before the ASSERT that can leave the test, because destroying a std::thread
  // that is still joinable ends the program.
  server.join();
  EXPECT_EQ(answer.status, ExchangeStatus::kSilent);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(peerIp, "127.0.0.3");
  char buffer[1024];
  ssize_t got = 0;
  std::string text;
  // Linux hands out the bytes queued before a reset first and reports the error only afterwards,
  // so this loop collects the whole request and then stops at -1.
  while ((got = ::recv(accepted, buffer, sizeof(buffer), 0)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Kept at once, because the checks that follow may change errno.
  const int error = errno;
  EXPECT_EQ(text,
            "msg_type:req_prepay;src_id:M1;dst_id:M4;cert_code:aB3dE;"
            "item_code:02;item_num:2;");
  // An orderly close would have given 0 here; -1 with ECONNRESET is what tells a reset from it.
  EXPECT_EQ(got, -1);
  EXPECT_EQ(error, ECONNRESET);
  ::close(accepted);
}

// Reads what arrives on `fd` until the peer closes or resets it; the errno
// of the end (0 for a close).
int readToEnd(int fd, std::string* text) {
  char buffer[1024];
  ssize_t got = 0;
  while ((got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
    text->append(buffer, static_cast<std::size_t>(got));
  }
  // recv sets errno only when it returns -1. After a close errno may still hold an older error,
  // hence the explicit 0.
  return got == 0 ? 0 : errno;
}

// A machine that holds its first connection without answering: the stock
// question is asked again on a second connection an answer hedge delay
// after it went out, that answer counts, and the first connection is reset.
// A prepayment request to it is not hedged once its connection is made,
// however long the answer takes.
TEST(TcpPeerLink, HedgesAnUnansweredQuestionButNeverAPrepayment) {
  // Both delays are shorter than the question's limit of 2000 ms, so the second connection is due
  // before the question could end as silent.
  const HedgeDelays hedge{std::chrono::milliseconds(1000),
                          std::chrono::milliseconds(30)};
  Listener listener;
  ASSERT_EQ(listener.open("127.0.0.1", 0), Listener::Status::kListening);
  int first = -1;
  std::string question;
  // The first connection is read but neither answered nor closed, since closing it here would hide
  // the reset that is looked for below. The reply goes out on the second connection only.
  std::thread server([&] {
    std::string ip;
    first = listener.accept(&ip);
    receiveOnce(first, 2000, &question);
    const int second = listener.accept(&ip);
    std::string again;
    receiveOnce(second, 2000, &again);
    // The count of 4 marks this answer: finding it in the result shows that the reply on the
    // second connection is the one that counted.
    sendText(second, stockAnswerFrom(2, 4));
    ::close(second);
  });
  TcpPeerLink link;
  const std::unique_ptr<StockRound> round = link.startStockRound({"01", 3}, 1);
  round->ask(peerAt(2, listener.port(), 2000), 0, hedge);
  // The largest time point sets no deadline of its own, so the wait ends with the question, whose
  // limit is 2000 ms.
  const auto answer = round->next(SteadyClock::time_point::max());
  server.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->second.status, ExchangeStatus::kAnswered);
  EXPECT_EQ(answer->second.response.itemNum, 4);
  EXPECT_STREQ(hedgeResultName(answer->second.hedge), "won");
  EXPECT_EQ(question, stockQuestion());
  std::string rest;
  // The connection that lost must not stay open. This read runs until the link ends it, and an
  // orderly close would return 0 instead.
  EXPECT_EQ(readToEnd(first, &rest), ECONNRESET);
  ::close(first);

  int accepted = -1;
  std::string request;
  // The same listener now plays a machine that takes the prepayment request and holds the
  // connection, which stays open until the end of the test.
  std::thread holder([&] {
    std::string ip;
    accepted = listener.accept(&ip);
    receiveOnce(accepted, 2000, &request);
  });
  // The limit of 300 ms is ten times the shorter hedge delay, so a second request would have had
  // time to go out before the exchange ends as silent.
  const PrepaymentAnswer prepaid = link.askPrepayment(
      peerAt(2, listener.port(), 300), {"01", 1, "aB3dE"}, 1, hedge);
  holder.join();
  EXPECT_EQ(prepaid.status, ExchangeStatus::kSilent);
  EXPECT_STREQ(hedgeResultName(prepaid.hedge), "");
  // rfind with position 0 can match only at the start, so this is a test for a prefix; anything
  // else gives npos.
  EXPECT_EQ(request.rfind("msg_type:req_prepay;", 0), 0u);
  ::close(accepted);
}

// A machine whose handshakes are never answered (its listen queue full):
// with `giveUp`, the question and the prepayment's connection end as
// unreachable once all four connections are open and a fifth would be due
// (15 connect delays), long before the limit; without it, at the limit.
TEST(TcpPeerLink, GivesUpAMachineThatAnswersNoHandshake) {
  using std::chrono::milliseconds;
  FullListener full;
  // The third value is giveUp, which the last part of the test turns off again.
  const HedgeDelays hedge{milliseconds(10), milliseconds(10), true};
  constexpr int kLimitMs = 20000;
  TcpPeerLink link;
  const std::unique_ptr<StockRound> round = link.startStockRound({"01", 3}, 1);
  round->ask(peerAt(2, full.port(), kLimitMs), 0, hedge);
  const auto answer = round->next(SteadyClock::time_point::max());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->second.status, ExchangeStatus::kUnreachable);
  // Further connections were tried and none of them brought an answer, so the hedge is reported as
  // failed, not as won.
  EXPECT_STREQ(hedgeResultName(answer->second.hedge), "failed");
  // Fifteen connect delays of 10 ms make 150 ms, so an earlier end would mean that the link did
  // not wait for all its tries. The upper bound of 10000 ms is half the limit and tells giving up
  // from running out of time.
  EXPECT_GE(answer->second.elapsed, milliseconds(150));
  EXPECT_LT(answer->second.elapsed, milliseconds(kLimitMs / 2));

  const PrepaymentAnswer prepaid = link.askPrepayment(
      peerAt(2, full.port(), kLimitMs), {"01", 1, "aB3dE"}, 1, hedge);
  EXPECT_EQ(prepaid.status, ExchangeStatus::kUnreachable);
  EXPECT_LT(prepaid.elapsed, milliseconds(kLimitMs / 2));

  // Only giveUp differs from the calls above, so the later end is due to that flag: the exchange
  // must now last its full 400 ms, although 150 ms were due before.
  HedgeDelays patient = hedge;
  patient.giveUp = false;
  const PrepaymentAnswer waited = link.askPrepayment(
      peerAt(2, full.port(), 400), {"01", 1, "aB3dE"}, 1, patient);
  EXPECT_EQ(waited.status, ExchangeStatus::kUnreachable);
  EXPECT_GE(waited.elapsed, milliseconds(400));
}

// The original interface's questions over TCP: the exact text on the wire
// and the answer read from the reply; a connected socket for the caller,
// or "Connection failed" when nothing listens.
TEST(TcpPeerLink, OtherDvmAsksAndConnectsAsTheOriginalInterfaceSays) {
  // One peer gets both kinds of request, so it picks its reply by the first pair of the text. The
  // stock reply names machine 2 although 12 is asked, which does no harm because replies are
  // decoded without their src_id.
  FakePeer peer(FakePeer::Mode::kReply, [](const std::string& request) {
    return request.rfind("msg_type:req_stock;", 0) == 0
               ? std::string(
                     "msg_type:resp_stock;src_id:2;dst_id:M1;"
                     "item_code:01;item_num:3;coor_x:0;coor_y:0;")
               : std::string(
                     "msg_type:resp_prepay;src_id:M12;dst_id:M1;"
                     "item_code:01;item_num:3;availability:T;");
  });
  TcpPeerLink link;
  const OtherDVM twelve(12, Location(3, 4), "127.0.0.1", peer.port(), 2000);
  const CheckStockResponse stock =
      twelve.findAvailableStocks(link, CheckStockRequest{"01", 3}, 1);
  // The result is the asker's own number out of "M1", not the 12 of the machine that was asked.
  EXPECT_EQ(stock.dvmId, 1);
  EXPECT_EQ(stock.itemCode, "01");
  EXPECT_EQ(stock.itemNum, 3);
  EXPECT_TRUE(
      twelve.askForPrepayment(link, askPrepaymentRequest{"01", 3, "aB3dE"}, 1)
          .availability);
  int sock = -1;
  // From here the descriptor belongs to the caller: the test writes to it, reads from it and
  // closes it itself.
  ASSERT_TRUE(twelve.establishConnection(link, sock));
  ASSERT_TRUE(sendText(sock, stockQuestion()));
  std::string reply;
  EXPECT_TRUE(receiveOnce(sock, 2000, &reply));
  ::close(sock);
  // Three are expected in the order they were made: the two questions and the one sent by hand on
  // the caller's own socket.
  const std::vector<std::string> requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0],
            "msg_type:req_stock;src_id:M1;dst_id:0;item_code:01;item_num:3;");
  EXPECT_EQ(requests[1].rfind("msg_type:req_prepay;src_id:M1;dst_id:M12;", 0),
            0u);
  EXPECT_EQ(reply.rfind("msg_type:resp_stock;", 0), 0u);

  const OtherDVM nobody(2, Location(3, 4), "127.0.0.1", closedPort(), 2000);
  // Each of the two failing calls prints the line once, hence the doubled text.
  // findAvailableStocks returns no status, so the failure shows in its result as an item count of
  // 0.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(nobody.establishConnection(link, sock));
  EXPECT_EQ(
      nobody.findAvailableStocks(link, CheckStockRequest{"01", 3}, 1).itemNum,
      0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Connection failed\nConnection failed\n");
}

// A round hands out answers as they arrive, each by its own time limit;
// one that is still pending when the round goes is given up with a reset.
TEST(TcpPeerLink, RoundAnswersAsTheyArriveAndGivesUpThePending) {
  FakePeer fast(stockAnswerFrom(3, 3));
  Listener slow;
  ASSERT_EQ(slow.open("127.0.0.1", 0), Listener::Status::kListening);
  std::string peerIp;
  int accepted = -1;
  // The connection is accepted but never answered, so the question to this machine stays pending
  // until the round is destroyed.
  std::thread server([&] { accepted = slow.accept(&peerIp); });
  TcpPeerLink link;
  {
    // The block ends the round's life while the slow machine's question is still open. The reads
    // after the block look for the reset that this must cause.
    const std::unique_ptr<StockRound> round =
        link.startStockRound({"01", 3}, 1);
    // 7 and 8 are numbers chosen by the caller, and next returns them with the answers. The slow
    // machine is asked first, so getting 8 first shows that answers come in order of arrival, not
    // of asking.
    round->ask(peerAt(2, slow.port(), 5000), 7, HedgeDelays{});
    round->ask(peerAt(3, fast.port(), 5000), 8, HedgeDelays{});
    const auto first = round->next(Clock::Steady::max());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first, 8u);
    EXPECT_EQ(first->second.status, ExchangeStatus::kAnswered);
    EXPECT_EQ(first->second.response.itemNum, 3);
    // Nothing more within 50 ms: the slow machine is still pending.
    EXPECT_FALSE(
        round->next(systemClock().steady() + std::chrono::milliseconds(50))
            .has_value());
  }
  server.join();
  ASSERT_GE(accepted, 0);
  char buffer[1024];
  ssize_t got = 0;
  // Reads past the question that was sent before the reset; its text does not matter here.
  while ((got = ::recv(accepted, buffer, sizeof(buffer), 0)) > 0) {
  }
  EXPECT_EQ(got, -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(accepted);
}

// A round waiting on a machine that holds the connection and never
// answers (its limit a minute away) is cancelled from another thread: the
// wait ends at once as cancelled, the machine sees the reset while it still
// holds the connection, and a question asked after it is cancelled too.
TEST(TcpPeerLink, RoundCancelledFromAnotherThreadEndsWithAReset) {
  Listener silent;
  ASSERT_EQ(silent.open("127.0.0.1", 0), Listener::Status::kListening);
  TcpPeerLink link;
  const std::unique_ptr<StockRound> round = link.startStockRound({"01", 3}, 1);
  // Only the asker thread writes this, and it is read after the join, so it needs no lock.
  std::vector<std::pair<std::size_t, ExchangeStatus>> ended;
  std::thread asker([&] {
    round->ask(peerAt(2, silent.port(), 60000), 7, HedgeDelays{});
    const auto first = round->next(Clock::Steady::max());
    if (first) ended.emplace_back(first->first, first->second.status);
    // The round stays cancelled. This second question must come back as cancelled too, instead of
    // waiting for its limit of a minute.
    round->ask(peerAt(2, silent.port(), 60000), 8, HedgeDelays{});
    const auto second = round->next(Clock::Steady::max());
    if (second) ended.emplace_back(second->first, second->second.status);
  });
  std::string peerIp;
  // The test waits until the question has arrived before it cancels. Cancelling earlier could end
  // the exchange before there was a connection whose reset the machine could see.
  const int accepted = silent.accept(&peerIp);
  ASSERT_GE(accepted, 0);
  std::string question;
  receiveOnce(accepted, 5000, &question);
  EXPECT_EQ(question, stockQuestion());
  round->cancel();
  asker.join();
  EXPECT_EQ(ended, (std::vector<std::pair<std::size_t, ExchangeStatus>>{
                       {7, ExchangeStatus::kCancelled},
                       {8, ExchangeStatus::kCancelled}}));
  char buffer[1024];
  ssize_t got = 0;
  while ((got = ::recv(accepted, buffer, sizeof(buffer), 0)) > 0) {
  }
  EXPECT_EQ(got, -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(accepted);
}

// Several threads share one link, as the console and tests do.
TEST(TcpPeerLink, ServesSeveralThreadsAtOnce) {
  FakePeer two(stockAnswerFrom(2, 3));
  FakePeer three(stockAnswerFrom(3, 3));
  const std::vector<OtherDVM> peers = {peerAt(2, two.port(), 5000),
                                       peerAt(3, three.port(), 5000)};
  TcpPeerLink link;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  // Each thread adds only to its own element and the vector is not resized while they run, so no
  // lock is needed.
  std::vector<int> answered(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs. Everything taken
    // by reference outlives the threads, since they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::vector<StockAnswer> answers =
            link.askStock(peers, {"01", 3}, 1);
        // The condition adds 1 or 0. Each peer's coorX is its id, so answers in the wrong places
        // count as a miss and leave the total below 20.
        answered[t] += answers.size() == 2 &&
                       answers[0].status == ExchangeStatus::kAnswered &&
                       answers[0].response.coorX == 2 &&
                       answers[1].status == ExchangeStatus::kAnswered &&
                       answers[1].response.coorX == 3;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, std::vector<int>(kThreads, kRounds));
}

TEST(TcpPeerLink, NoDescriptorLeftIsASocketFailure) {
  FakePeer two(stockAnswerFrom(2, 3));
  const std::vector<OtherDVM> peers = {peerAt(2, two.port(), 2000)};
  TcpPeerLink link;
  // Shows that peer and link work under the normal limit, and lets the link open whatever it needs
  // on first use before descriptors become scarce.
  ASSERT_EQ(link.askStock(peers, {"01", 3}, 1)[0].status,
            ExchangeStatus::kAnswered);
  rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> fillers;
  // dup returns the lowest free number, which is given back at once. If 0 to 11 are in use,
  // lowestFree is 12 and the new limit of 16 leaves only 12 to 15.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  // Only the soft limit is lowered. The hard one stays as it was, so the process may raise the
  // soft limit again without privileges.
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree + 4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // No more than four copies can succeed under the new limit. The loop stops at the first failure,
  // when no number is left for the link.
  for (int i = 0; i < 64; ++i) {
    const int fd = ::dup(0);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  const std::vector<StockAnswer> answers = link.askStock(peers, {"01", 3}, 1);
  const PrepaymentAnswer prepaid =
      link.askPrepayment(peers[0], {"01", 1, "aB3dE"}, 1, HedgeDelays{});
  // The fillers are closed and the old limit is put back before the results are checked, because a
  // failing ASSERT leaves the test and the low limit would then hit the tests that follow.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, ExchangeStatus::kSocketFailed);
  EXPECT_EQ(prepaid.status, ExchangeStatus::kSocketFailed);
}

// The count includes "." and ".." and the descriptor of the directory itself. That surplus is the
// same on each call, so only the difference between two counts means anything.
int openDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

TEST(TcpPeerLink, ClosesItsSocketOnEveryPath) {
  TcpPeerLink link;
  const askPrepaymentRequest prepay{"01", 3, "Ab3dE"};
  {
    // Warm up whatever the link keeps for its life.
    FakePeer good(stockAnswerFrom(2, 3));
    link.askStock({peerAt(2, good.port(), 1000)}, {"01", 3}, 1);
  }
  // Counted after the warm-up peer is gone, because its sockets belong to this same process and
  // would be included.
  const int before = openDescriptors();
  ASSERT_GT(before, 0);
  {
    // The peers live in an inner block so that their own sockets are closed before the second
    // count.
    FakePeer good(stockAnswerFrom(2, 3));
    FakePeer closing(FakePeer::Mode::kCloseAtOnce,
                     [](const std::string&) { return std::string(); });
    FakePeer garbage("hello");
    const int refused = closedPort();
    // Repeating the calls makes a small leak add up: one socket lost per round would leave five
    // descriptors more at the end.
    for (int round = 0; round < 5; ++round) {
      link.askStock(
          {peerAt(2, good.port(), 1000), peerAt(3, closing.port(), 1000),
           peerAt(4, garbage.port(), 1000)},
          {"01", 3}, 1);
      // This peer answers a prepayment request with a stock answer, which lacks availability and
      // so never counts as complete. The status is not checked; the call is here for its socket.
      link.askPrepayment(peerAt(2, good.port(), 1000), prepay, 1,
                         HedgeDelays{});
      EXPECT_EQ(
          link.askPrepayment(peerAt(5, refused, 1000), prepay, 1, HedgeDelays{})
              .status,
          ExchangeStatus::kRefused);
      // "hello" holds no ended pair and is never a complete reply, but since something did arrive
      // the exchange is unreadable, not silent.
      EXPECT_EQ(link.askPrepayment(peerAt(4, garbage.port(), 1000), prepay, 1,
                                   HedgeDelays{})
                    .status,
                ExchangeStatus::kUnreadable);
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace

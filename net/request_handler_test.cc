/*
 * Puts request texts to a PeerRequestHandler and checks the reply letter by letter or by field,
 * then what the DVM holds afterwards: its units, its sales and which codes can be picked up. The
 * fixture calls the handler directly on a small machine built anew for each test. The last test
 * instead runs a RequestServer on a thread of its own and asks over TCP, with a clock it moves by
 * hand, to compare how often a refusal is counted with how often it is told.
 */
#include "net/request_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/dvm.h"
#include "core/events.h"
#include "core/test_clock.h"
#include "domain/mutex.h"
#include "net/request_server.h"
#include "net/tcp_peer_link.h"
#include "tests/test_support.h"

namespace {

// Differs from the machine's own position, (1, 2), so the zeros in the stock answers show that the
// handler writes the position it was given.
const Location kControllerLocation(0, 0);

class RequestHandlerTest : public ::testing::Test {
 protected:
  // A new handler each time, so only the DVM carries anything from one request to the next. The
  // default address is the one listed for machine 2.
  std::string ask(const std::string& request,
                  const std::string& peerIp = "127.0.0.1") {
    return PeerRequestHandler(dvm.get(), kControllerLocation)
        .answer(request, peerIp);
  }

  void expectNothingRecorded() {
    EXPECT_EQ(dvm->unitsOf("01"), 10);
    EXPECT_EQ(dvm->unitsOf("02"), 10);
    EXPECT_TRUE(dvm->salesSnapshot().empty());
  }

  // Machine 1 at (1, 2) with 10 units of 01 and 02; it knows machine 2 at
  // 127.0.0.1 and machine 3 at 127.0.0.3.
  std::unique_ptr<DVM> dvm =
      makeMachineOne(10, otherMachines(9000, "127.0.0.3"));
};

TEST_F(RequestHandlerTest, AnswersStockQuestionsExactly) {
  // Asking for all 10 is offered in full, for 11 not at all. Item codes are compared as text, so 1
  // is not 01. A missing item_num reads as 0 and " 4x" as 4, while other missing fields come back
  // empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num:3;",
       "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:01;item_num:3;"
       "coor_x:0;coor_y:0;"},
      {"msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num:10;",
       "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:01;item_num:10;"
       "coor_x:0;coor_y:0;"},
      {"msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num:11;",
       "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:01;item_num:0;"
       "coor_x:0;coor_y:0;"},
      {"msg_type:req_stock;src_id:M2;dst_id:0;item_code:99;item_num:3;",
       "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:99;item_num:0;"
       "coor_x:0;coor_y:0;"},
      {"msg_type:req_stock;src_id:M2;dst_id:0;item_code:1;item_num:3;",
       "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:1;item_num:0;"
       "coor_x:0;coor_y:0;"},
      {"msg_type:req_stock;src_id:M3;item_code:02;",
       "msg_type:resp_stock;src_id:1;dst_id:M3;item_code:02;item_num:0;"
       "coor_x:0;coor_y:0;"},
      {"msg_type:req_stock;item_code:02;item_num: 4x;src_id:anyone",
       "msg_type:resp_stock;src_id:1;dst_id:anyone;item_code:02;item_num:4;"
       "coor_x:0;coor_y:0;"},
      {"msg_type:req_stock;",
       "msg_type:resp_stock;src_id:1;dst_id:;"
       "item_code:;item_num:0;coor_x:0;coor_y:0;"},
  };
  for (const auto& [request, answer] : cases) {
    EXPECT_EQ(ask(request), answer) << request;
    EXPECT_EQ(ask(request, "10.1.2.3"), answer) << "open to anyone";
  }
  expectNothingRecorded();
}

TEST_F(RequestHandlerTest, DispatchesOnTheMarkerSubstring) {
  const std::string stockAnswer =
      "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:01;item_num:3;"
      "coor_x:0;coor_y:0;";
  // The marker counts wherever it stands in the text, also as the start of a longer word, and the
  // stock marker wins over a prepayment marker that comes before it. Nothing is booked then,
  // though the text holds a usable code.
  EXPECT_EQ(ask("msg_type:req_stockpile;src_id:M2;item_code:01;item_num:3;"),
            stockAnswer);
  EXPECT_EQ(ask("msg_type:req_prepay;msg_type:req_stock;src_id:M2;"
                "cert_code:Ab3dE;item_code:01;item_num:3;"),
            stockAnswer);
  EXPECT_EQ(ask("src_id:M2;item_code:01;item_num:3;xmsg_type:req_stock"),
            stockAnswer);
  // Near misses: a marker cut by one letter, in upper case or with a blank after the colon is no
  // marker.
  for (const std::string& text :
       {std::string("hello"), std::string(""),
        std::string("msg_type:req_stoc;src_id:M2;item_code:01;item_num:3;"),
        std::string("msg_type:REQ_STOCK;src_id:M2;item_code:01;item_num:3;"),
        std::string("msg_type: req_prepay;src_id:M2;cert_code:Ab3dE;"
                    "item_code:01;item_num:3;")}) {
    EXPECT_EQ(ask(text), "msg_type:error;detail:unknown_request;") << text;
  }
  expectNothingRecorded();
}

TEST_F(RequestHandlerTest, UnreadableItemNumGetsTheErrorReply) {
  // Text and numbers outside the range of a 32-bit int (at most 2,147,483,647) do not convert and
  // get the error reply. A count that converts but makes no sense, such as -5, is instead refused
  // with F.
  for (const char* value : {"abc", "", "99999999999", "-99999999999"}) {
    for (const std::string head :
         {"msg_type:req_stock;", "msg_type:req_prepay;"}) {
      const std::string request =
          head +
          "src_id:M2;dst_id:M1;cert_code:Ab3dE;item_code:01;item_num:" + value +
          ";";
      EXPECT_EQ(ask(request), "msg_type:error;detail:unknown_request;")
          << request;
    }
  }
  expectNothingRecorded();
}

TEST_F(RequestHandlerTest, AcceptedPrepaymentIsRecordedHere) {
  const std::string request =
      "msg_type:req_prepay;src_id:M2;dst_id:M1;cert_code:Ab3dE;"
      "item_code:01;item_num:3;";
  EXPECT_EQ(ask(request),
            "msg_type:resp_prepay;src_id:M1;dst_id:M2;item_code:01;"
            "item_num:3;availability:T;");
  EXPECT_EQ(dvm->unitsOf("01"), 7);
  EXPECT_EQ(dvm->unitsOf("02"), 10);
  const std::list<Sale> sales = dvm->salesSnapshot();
  ASSERT_EQ(sales.size(), 1u);
  EXPECT_EQ(sales.front().getItemNum(), 3);
  EXPECT_EQ(sales.front().getItem().code, "01");
  ASSERT_NE(sales.front().getPrepayment(), nullptr);
  EXPECT_EQ(codeText(sales.front().getPrepayment()->getCertificationCode()),
            "Ab3dE");
  // A code is matched with its case and serves once. The units were taken at the booking, 10 less
  // 3, so the pick-up leaves them at 7.
  EXPECT_FALSE(dvm->processPrepaidItem("ab3de"));
  EXPECT_TRUE(dvm->processPrepaidItem("Ab3dE"));
  EXPECT_FALSE(dvm->processPrepaidItem("Ab3dE"));
  EXPECT_EQ(dvm->unitsOf("01"), 7);
}

TEST_F(RequestHandlerTest, AcceptsAllUnitsOnHandAndFromMachineThreeAtItsIp) {
  EXPECT_EQ(PeerRequestHandler(dvm.get(), kControllerLocation)
                .answerPrepaymentRequest(
                    "msg_type:req_prepay;src_id:M3;cert_code:00000;"
                    "item_code:02;item_num:10;",
                    "127.0.0.3"),
            "msg_type:resp_prepay;src_id:M1;dst_id:M3;item_code:02;"
            "item_num:10;availability:T;");
  EXPECT_EQ(dvm->unitsOf("02"), 0);
  EXPECT_TRUE(dvm->processPrepaidItem("00000"));
}

// One row of the test below. Each departs in one field from a request that would be accepted (M2
// at its address, Ab3dE, 3 of item 01), so the refusal has one cause.
struct RefusedCase {
  const char* why;
  std::string srcId;
  std::string peerIp;
  std::string certCode;
  std::string itemCode;
  std::string itemNum;
};

TEST_F(RequestHandlerTest, RefusedPrepaymentRecordsNothing) {
  // The ids M02, m2 and 2 must match no machine, though a loose reading would find machine 2.
  // "Ab;dE" ends at the semicolon and leaves two characters. The non-ASCII code is five bytes
  // long, so its length alone would not refuse it.
  const std::vector<RefusedCase> cases = {
      {"unknown machine", "M9", "127.0.0.1", "Ab3dE", "01", "3"},
      {"this machine itself", "M1", "127.0.0.1", "Ab3dE", "01", "3"},
      {"number without M", "2", "127.0.0.1", "Ab3dE", "01", "3"},
      {"lower-case m", "m2", "127.0.0.1", "Ab3dE", "01", "3"},
      {"leading zero", "M02", "127.0.0.1", "Ab3dE", "01", "3"},
      {"no src_id", "", "127.0.0.1", "Ab3dE", "01", "3"},
      {"M2 from the wrong address", "M2", "127.0.0.2", "Ab3dE", "01", "3"},
      {"M3 from machine 2's address", "M3", "127.0.0.1", "Ab3dE", "01", "3"},
      {"four characters", "M2", "127.0.0.1", "Ab3d", "01", "3"},
      {"six characters", "M2", "127.0.0.1", "Ab3dEf", "01", "3"},
      {"semicolon cuts the code", "M2", "127.0.0.1", "Ab;dE", "01", "3"},
      {"colon", "M2", "127.0.0.1", "Ab:dE", "01", "3"},
      {"blank", "M2", "127.0.0.1", "Ab dE", "01", "3"},
      {"non-ASCII", "M2", "127.0.0.1", "Abc\xc3\xa9", "01", "3"},
      {"empty code", "M2", "127.0.0.1", "", "01", "3"},
      {"zero units", "M2", "127.0.0.1", "Ab3dE", "01", "0"},
      {"negative units", "M2", "127.0.0.1", "Ab3dE", "01", "-5"},
      {"more than on hand", "M2", "127.0.0.1", "Ab3dE", "01", "11"},
      {"not stocked", "M2", "127.0.0.1", "Ab3dE", "99", "3"},
      {"code compared as text", "M2", "127.0.0.1", "Ab3dE", "1", "3"},
  };
  for (const RefusedCase& c : cases) {
    const std::string request = "msg_type:req_prepay;src_id:" + c.srcId +
                                ";dst_id:M1;cert_code:" + c.certCode +
                                ";item_code:" + c.itemCode +
                                ";item_num:" + c.itemNum + ";";
    const std::string answer = ask(request, c.peerIp);
    // A refusal is a proper prepayment answer with F, not the error reply, and its dst_id gives
    // back the sender's id as sent, even M02.
    EXPECT_EQ(fieldOf(answer, "msg_type"), "resp_prepay") << c.why;
    EXPECT_EQ(fieldOf(answer, "availability"), "F") << c.why;
    EXPECT_EQ(fieldOf(answer, "dst_id"), c.srcId) << c.why;
    // Checked after each row, since the rows share one machine and each needs the full 10 units to
    // start from.
    expectNothingRecorded();
  }
  // The whole text of three refusals: the count comes back as asked, 11 or -5, and as 0 when it
  // was left out.
  EXPECT_EQ(ask("msg_type:req_prepay;src_id:M2;dst_id:M1;cert_code:Ab3dE;"
                "item_code:01;item_num:11;"),
            "msg_type:resp_prepay;src_id:M1;dst_id:M2;item_code:01;"
            "item_num:11;availability:F;");
  EXPECT_EQ(ask("msg_type:req_prepay;src_id:M2;dst_id:M1;cert_code:Ab3dE;"
                "item_code:01;item_num:-5;"),
            "msg_type:resp_prepay;src_id:M1;dst_id:M2;item_code:01;"
            "item_num:-5;availability:F;");
  EXPECT_EQ(ask("msg_type:req_prepay;src_id:M2;cert_code:Ab3dE;"
                "item_code:01;"),
            "msg_type:resp_prepay;src_id:M1;dst_id:M2;item_code:01;"
            "item_num:0;availability:F;");
  EXPECT_FALSE(dvm->processPrepaidItem("Ab3dE"));
  expectNothingRecorded();
}

TEST_F(RequestHandlerTest, SecondPrepaymentForTheLastUnitsIsRefused) {
  const std::string request =
      "msg_type:req_prepay;src_id:M2;cert_code:Aaaaa;item_code:01;item_num:6;";
  EXPECT_EQ(fieldOf(ask(request), "availability"), "T");
  // The repeat fails twice over: 4 units are left for the 6 asked, and its code is already held.
  EXPECT_EQ(fieldOf(ask(request), "availability"), "F");
  EXPECT_EQ(dvm->unitsOf("01"), 4);
  EXPECT_EQ(dvm->salesSnapshot().size(), 1u);
}

// Keeps the prepayment refusals it is told of, counted or as events. Any
// thread.
class KeptRefusals : public EventListener {
 public:
  void onEvent(const Event& event) override {
    MutexLock lock(mutex_);
    events_.push_back(event);
  }
  void count(RefusalReason reason) {
    MutexLock lock(mutex_);
    counted_.push_back(reason);
  }
  std::vector<Event> events() const {
    MutexLock lock(mutex_);
    return events_;
  }
  std::vector<RefusalReason> counted() const {
    MutexLock lock(mutex_);
    return counted_;
  }

 private:
  mutable Mutex mutex_;
  std::vector<Event> events_ GUARDED_BY(mutex_);
  std::vector<RefusalReason> counted_ GUARDED_BY(mutex_);
};

// Machine 1 lists machine 2 at 127.0.0.1. Prepayments over real connections
// from 127.0.26.9, as machine 2 (listed elsewhere) and as machine 9 (not
// listed), are refused: each is counted, and written to standard error and
// recorded as an event once a second per machine, naming the machine, the
// address seen and the address listed. From 127.0.0.1, machine 2 books.
TEST(SenderRefusal, WrongAddressAndUnlistedMachineAreToldOnceASecondEach) {
  // Time stands still until the test moves it, so the first four requests fall in the same instant
  // however long the connections take. Declared before the DVM, which is given a pointer to it, so
  // that it outlives the DVM.
  TestClock clock;
  KeptRefusals kept;
  const Item cola("01", "콜라", 1500);
  DVM dvm(1, Location(1, 2), {{cola, 10}}, {cola}, {}, otherMachines(),
          MachineLinks{nullptr, nullptr, &kept, nullptr, &clock});
  PeerRequestHandler handler(&dvm, Location(0, 0), nullptr,
                             [&kept](RefusalReason r) { kept.count(r); });
  RequestServerOptions options = servingOptions(2000);
  options.listenAddress = "127.0.0.1";
  RequestServer server(options, handler);
  // Opened before its port is read below, and before the thread starts, so that a failure returns
  // with no thread left to join.
  ASSERT_TRUE(server.open());
  std::thread serving(&RequestServer::serve, &server);
  const OtherDVM one(1, Location(1, 2), "127.0.0.1", server.port(), 2000);
  // The machine number gives the sender's id and the link decides the address, so the two can
  // disagree. A refusal is still an answered exchange; only the availability is F.
  const auto ask = [&one](TcpPeerLink& link, int asId, const char* code) {
    const PrepaymentAnswer answer = link.askPrepayment(
        one, askPrepaymentRequest{"01", 2, code}, asId, HedgeDelays{});
    EXPECT_EQ(answer.status, ExchangeStatus::kAnswered);
    return answer.response.availability;
  };
  TcpPeerLink elsewhere("127.0.26.9");
  TcpPeerLink listed("127.0.0.1");

  testing::internal::CaptureStderr();
  // The first request of each machine is told; its repeat within the same second is only counted.
  for (const int asId : {2, 9, 2, 9}) {
    EXPECT_FALSE(ask(elsewhere, asId, "Ab3dE")) << asId;
  }
  // Exactly one second is enough, as the handler holds back only what is younger.
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(ask(elsewhere, 2, "Ab3dE"));
  EXPECT_TRUE(ask(listed, 2, "Xy7zW"));
  const std::string told = testing::internal::GetCapturedStderr();
  // Stopped and joined ahead of the checks, so that nothing is still being recorded, and because a
  // std::thread destroyed before it is joined ends the program.
  server.stop();
  serving.join();

  const std::string wrong =
      "dvm: refused a prepayment: machine 2 asked from 127.0.26.9, it is "
      "listed at 127.0.0.1\n";
  // Five refusals give three lines, and the accepted prepayment none.
  EXPECT_EQ(told, wrong +
                      "dvm: refused a prepayment: machine \"M9\" at "
                      "127.0.26.9 is not listed\n" +
                      wrong);
  using R = RefusalReason;
  EXPECT_EQ(kept.counted(),
            (std::vector<R>{R::kWrongAddress, R::kNotListed, R::kWrongAddress,
                            R::kNotListed, R::kWrongAddress}));
  std::vector<std::pair<int, std::string>> refused;
  for (const Event& event : kept.events()) {
    if (event.kind != EventKind::kPrepaymentReceived ||
        event.result != EventResult::kRefused) {
      continue;
    }
    EXPECT_EQ(event.code, "Ab3dE");
    refused.emplace_back(event.peer, event.detail);
  }
  const std::pair<int, std::string> wrongEvent{
      2,
      "wrong_address: machine 2 asked from 127.0.26.9, it is listed at "
      "127.0.0.1"};
  // Machine 9 has peer 0, as no list entry names it; its id stands only in the detail.
  EXPECT_EQ(refused, (std::vector<std::pair<int, std::string>>{
                         wrongEvent,
                         {0,
                          "not_listed: machine \"M9\" at 127.0.26.9 is "
                          "not listed"},
                         wrongEvent}));
  EXPECT_EQ(dvm.unitsOf("01"), 8);
  EXPECT_EQ(refusalReasonName(R::kWrongAddress), std::string("wrong_address"));
  EXPECT_EQ(refusalReasonName(R::kNotListed), std::string("not_listed"));
}

}  // namespace

/*
 * Runs the console against scripted input and compares whole transcripts, so a missing, extra or
 * reordered line fails a test. The fixture swaps the buffers of std::cin and std::cout, while
 * tests that need a failing output or a blocked reader pass their own streams to the Controller.
 * Fake peers on the loopback address stand in for the other machines and keep the requests they
 * got, which shows what a dialogue sent or did not send. Stock and recorded sales are checked next
 * to the text. The last tests call the request forms directly and through a running server.
 */
#include "console/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/dvm.h"
#include "domain/certification_code.h"
#include "domain/mutex.h"
#include "net/request_handler.h"
#include "net/request_server.h"
#include "net/wire.h"
#include "tests/fake_peer.h"
#include "tests/test_support.h"

namespace {

// These texts are written out again here instead of being read from the program, so changing the
// console's wording fails the tests until this copy follows.
const std::string kInvalidOption =
    "옵션을 잘못 입력하셨습니다. 다시 입력해주세요.\n";
const std::string kRule(70, '-');
// Built from kRule at start-up, so it has to stay below it: constants in one source file are
// initialized from top to bottom.
const std::string kPurchaseHeader =
    "\n구매하고 싶은 메뉴와 수량을 입력해주세요.\n"
    "ex) 02 10\n\n" +
    kRule + "\n콜라 (01)\n사이다 (02)\n" + kRule + "\n\nEnter menu : ";
const std::string kBadMenu =
    "\n메뉴를 잘못 입력하셨습니다. 다시 입력해주세요.\n\n";
const std::string kBadCount =
    "\n수량을 잘못 입력하셨습니다. 다시 입력해주세요.\n\n";
const std::string kPaymentDone = "\n결제가 완료되었습니다.\n";
const std::string kPickupEntry = "\n선결제 인증코드를 입력해주세요.\n\n";
const std::string kCodePrompt = "Enter your prepayment code : ";
const std::string kHandedOut = "선결제 한 음료가 제공되었습니다.\n\n";
const std::string kNothingHere = "이 자판기에서 선결제한 음료가 없습니다.\n\n";
const std::string kWrongCode =
    "인증코드를 잘못 입력하셨습니다. 다시 입력해주세요.\n\n";

const char kStockYes[] =
    "msg_type:resp_stock;src_id:2;dst_id:M1;item_code:01;item_num:11;"
    "coor_x:9;coor_y:9;";
const char kStockNo[] =
    "msg_type:resp_stock;src_id:2;dst_id:M1;item_code:01;item_num:0;"
    "coor_x:9;coor_y:9;";

std::string unavailableLine(const std::string& code) {
  return "\n요청하신 음료(" + code + ")는 현재 재고가 없습니다.\n";
}

OtherDVM peerAt(int port) {
  return OtherDVM(2, Location(3, 4), "127.0.0.1", port, 1000);
}

// Collects what is written to it. A dialogue that spins instead of
// returning would write without end, so past 1 MiB the test process is
// ended with a message rather than left to hang.
class TranscriptBuffer : public std::streambuf {
 public:
  // Swapping leaves the buffer empty, so the next comparison covers only later output and the size
  // limit starts again from zero.
  std::string take() {
    std::string taken;
    taken.swap(text);
    return taken;
  }

 protected:
  // No put area is ever set, so a single character arrives here; it goes through xsputn to meet
  // the same limit. For an eof argument, 0 is returned because returning eof would report a
  // failure.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Tested before appending, so the stored text never passes the limit. Throwing would not do in
    // place of abort: an ostream's output operators catch what the buffer throws and just set
    // badbit.
    if (text.size() + static_cast<std::size_t>(n) > kLimit) {
      std::fputs("console output passed 1 MiB: a dialogue does not stop\n",
                 stderr);
      std::abort();
    }
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  static constexpr std::size_t kLimit = 1 << 20;
  std::string text;
};

// Replaces the buffers of std::cin and std::cout for the test's life, so
// that a dialogue reads scripted input and its whole transcript can be
// compared.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream keeps its own state flags and only borrows the buffer, so std::cin and `input`
    // share one read position but not their error bits.
    savedIn = std::cin.rdbuf(input.rdbuf());
    savedOut = std::cout.rdbuf(&output);
  }
  void TearDown() override {
    // The borrowed buffers are members of the fixture and die with it; without this step std::cin
    // and std::cout would keep pointers to destroyed objects.
    std::cin.rdbuf(savedIn);
    std::cout.rdbuf(savedOut);
    std::cin.clear();
  }

  // Starts a fresh script; clears what an earlier read left in std::cin.
  void type(const std::string& text) {
    // Replaces the contents of the buffer that std::cin already reads and moves the read position
    // to the start. The flags need clearing as well: after a run that hit the end of input, the
    // next read would fail whatever the new script holds.
    input.str(text);
    input.clear();
    std::cin.clear();
  }
  // Takes the transcript written so far.
  std::string transcript() { return output.take(); }
  // What the dialogue left unread in the script.
  std::string unread() {
    std::string rest;
    // The scripts hold no NUL, so this reads to the end of input. The result is also empty when an
    // earlier read has already left std::cin failed.
    std::getline(std::cin, rest, '\0');
    return rest;
  }

  std::istringstream input;
  TranscriptBuffer output;
  std::streambuf* savedIn = nullptr;
  std::streambuf* savedOut = nullptr;
};

using MenuTest = ConsoleTest;
using PurchaseTest = ConsoleTest;
using PickupTest = ConsoleTest;

TEST_F(MenuTest, OtherNumbersGiveInvalidOptionOnceEach) {
  auto dvm = makeMachineOne(10, {});
  Controller controller(dvm.get());
  type("3\n0\n-1\n");
  controller.run();
  // Three entries give four menus: the menu is written before the read, and only the fourth read
  // meets the end of input.
  EXPECT_EQ(transcript(), kMenu + kInvalidOption + kMenu + kInvalidOption +
                              kMenu + kInvalidOption + kMenu);
}

TEST_F(MenuTest, UnreadableEntryDiscardsItsLine) {
  // The 1 behind each entry would open the purchase dialogue if the rest of
  // the line were kept; blank lines show no extra menu.
  const std::vector<std::string> scripts = {"abc 1\n", "99999999999 1\n",
                                            "-99999999999 1\n", "\n\n\n+ 1\n"};
  // The entries fail in different ways: no digit at all, a number above or below the range of int,
  // and a sign with no digit after it. In the last script the newlines are skipped as white space
  // before the + is met.
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    auto dvm = makeMachineOne(10, {});
    Controller controller(dvm.get());
    type(script);
    controller.run();
    EXPECT_EQ(transcript(), kMenu + kInvalidOption + kMenu);
  }
}

TEST_F(MenuTest, BlankLinesBeforeNumberAreSkipped) {
  auto dvm = makeMachineOne(10, {});
  Controller controller(dvm.get());
  type("\n\n   \n3\n");
  controller.run();
  EXPECT_EQ(transcript(), kMenu + kInvalidOption + kMenu);
}

TEST_F(MenuTest, RestOfLineGoesToPurchaseDialogue) {
  auto dvm = makeMachineOne(10, {});
  Controller controller(dvm.get());
  type("1 02 10\n\n");
  controller.run();
  // The menu takes only the 1, the dialogue reads 02 and 10 from the same line, and the two
  // newlines serve its wait for Enter. Buying exactly the 10 units on hand is allowed and leaves
  // 0.
  EXPECT_EQ(transcript(),
            kMenu + kPurchaseHeader +
                "음료 가격 총 14000원 (사이다 (02) 10개 1400원 * 10)\n" +
                kPaymentDone + kClosing + kMenu);
  EXPECT_EQ(dvm->unitsOf("02"), 0);
}

TEST_F(MenuTest, EndOfInputStopsRun) {
  auto dvm = makeMachineOne(10, {});
  Controller controller(dvm.get());
  type("");
  controller.run();
  EXPECT_EQ(transcript(), kMenu);
  // A number right before the end of the input is still acted on.
  type("4");
  controller.run();
  EXPECT_EQ(transcript(), kMenu + kInvalidOption + kMenu);
}

// Output that can no longer be written (a closed terminal) ends the menu as
// the end of input does, even with input left to read.
TEST(MenuOutputTest, FailedOutputStopsRun) {
  // Has no put area and refuses the first character, which sets badbit on the stream that writes
  // to it.
  class Refusing : public std::streambuf {
   protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
  };
  Refusing refusing;
  std::ostream out(&refusing);
  std::istringstream in("1\n02 1\n\n2\n");
  std::ostringstream err;
  auto dvm = makeMachineOne(10, {});
  Controller controller(dvm.get(), in, out, err);
  // The 1 is still read, but run tests the output before it acts on the choice, so the purchase
  // scripted behind it never starts.
  controller.run();
  EXPECT_TRUE(out.fail());
  EXPECT_EQ(dvm->unitsOf("02"), 10) << "nothing was sold blindly";
}

TEST_F(MenuTest, UnreadableCountIsDealtWithByNextMenu) {
  auto dvm = makeMachineOne(10, {});
  Controller controller(dvm.get());
  type("1\n02 x 1\n");
  controller.run();
  // The dialogue leaves the rest of the line behind and the next menu drops it whole, so the 1
  // after the x does not open a second purchase.
  EXPECT_EQ(transcript(), kMenu + kPurchaseHeader + kBadCount + kMenu +
                              kInvalidOption + kMenu);
}

TEST_F(MenuTest, ChoiceTwoOpensPickupDialogue) {
  auto dvm = makeMachineOne(10, {});
  Controller controller(dvm.get());
  type("2\n");
  controller.run();
  EXPECT_EQ(transcript(), kMenu + kPickupEntry + kCodePrompt + kMenu);
}

TEST(MenuStartupTest, ControllerReportsOriginAndMachineNumber) {
  auto dvm = makeMachineOne(10, {});
  const Controller controller(dvm.get());
  EXPECT_EQ(controller.getDvmId(), 1);
  EXPECT_EQ(controller.getLocation().getX(), 0);
  EXPECT_EQ(controller.getLocation().getY(), 0);
  // Values are kept as written, with the blank after "target:", and a last field counts without a
  // closing semicolon.
  EXPECT_EQ(Controller::parseStockResponse("flag:other;target: 2"),
            (std::map<std::string, std::string>{{"flag", "other"},
                                                {"target", " 2"}}));
}

TEST_F(PurchaseTest, SoldHereOnOneLineOrTwo) {
  // Item and count are read as words, so a blank and a newline part them equally well.
  for (const char* script : {"02 10\n\n", "02\n10\n\n"}) {
    SCOPED_TRACE(script);
    auto dvm = makeMachineOne(10, {});
    Controller controller(dvm.get());
    type(script);
    controller.handleBeverageSelection();
    EXPECT_EQ(transcript(),
              kPurchaseHeader +
                  "음료 가격 총 14000원 (사이다 (02) 10개 1400원 * 10)\n" +
                  kPaymentDone + kClosing);
    EXPECT_EQ(dvm->unitsOf("02"), 0);
    EXPECT_EQ(dvm->salesSnapshot().size(), 1u);
  }
}

TEST_F(PurchaseTest, WaitForEnterTakesTwoCharacters) {
  auto dvm = makeMachineOne(10, {});
  Controller controller(dvm.get());
  type("01 2 xyz\n");
  controller.handleBeverageSelection();
  EXPECT_EQ(transcript(),
            kPurchaseHeader +
                "음료 가격 총 3000원 (콜라 (01) 2개 1500원 * 2)\n" +
                kPaymentDone + kClosing);
  // The wait takes the blank after the count and the x, and leaves the rest. In an ordinary entry
  // those two characters are the newline that ends the count and the Enter that answers the
  // closing prompt.
  EXPECT_EQ(unread(), "yz\n");
}

TEST_F(PurchaseTest, NoSupplierGivesOutOfStockLine) {
  struct Case {
    std::string script;
    std::string reportedCode;
  };
  // 11 is one more than the 10 on hand. "2" is not taken for "02": codes are compared as typed, so
  // it finds no stock although 02 has 10 units, and the message repeats the customer's spelling.
  const std::vector<Case> cases = {
      {"02 11\n\n", "02"}, {"2 1\n\n", "2"}, {"20 1\n\n", "20"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto dvm = makeMachineOne(10, {peerAt(closedPort())});
    Controller controller(dvm.get());
    type(c.script);
    controller.handleBeverageSelection();
    EXPECT_EQ(transcript(),
              kPurchaseHeader + unavailableLine(c.reportedCode) + kClosing);
    EXPECT_EQ(dvm->unitsOf("02"), 10);
    EXPECT_TRUE(dvm->salesSnapshot().empty());
  }
  // With no other machine listed at all the customer sees the same as with one that cannot be
  // reached.
  auto dvm = makeMachineOne(10, {});
  Controller controller(dvm.get());
  type("02 11\n\n");
  controller.handleBeverageSelection();
  EXPECT_EQ(transcript(), kPurchaseHeader + unavailableLine("02") + kClosing);
}

TEST_F(PurchaseTest, BadEntriesAskNothing) {
  struct Case {
    std::string script;
    std::string message;
  };
  // The item is judged before the count, so "99 0" gives the menu message. A script that ends
  // after the item counts as a bad count. For the last case, 2000000 units at 1400 would come to
  // 2800000000, more than a 32-bit int holds; the next test shows the same count passing for 07,
  // which is not listed here.
  const std::vector<Case> cases = {
      {"21 5\n", kBadMenu},
      {"0 5\n", kBadMenu},
      {"abc 5\n", kBadMenu},
      {"99999999999 5\n", kBadMenu},
      {"99 0\n", kBadMenu},
      {"a;b 1\n", kBadMenu},
      {"0:1 1\n", kBadMenu},
      {"1;x 1\n", kBadMenu},
      {"02" + std::string(1100, 'x') + " 1\n", kBadMenu},
      {"", kBadMenu},
      {"02 0\n", kBadCount},
      {"02 -1\n", kBadCount},
      {"02 x\n", kBadCount},
      {"02\n", kBadCount},
      {"07 99999999999\n", kBadCount},
      {"02 2000000\n", kBadCount}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // This peer would offer stock if asked, so its empty request list below shows that the entry
    // was turned down before any exchange.
    FakePeer peer(kStockYes);
    auto dvm = makeMachineOne(10, {peerAt(peer.port())});
    Controller controller(dvm.get());
    type(c.script);
    controller.handleBeverageSelection();
    EXPECT_EQ(transcript(), kPurchaseHeader + c.message);
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(dvm->unitsOf("02"), 10);
    EXPECT_TRUE(dvm->salesSnapshot().empty());
  }
}

TEST_F(PurchaseTest, LargeCountOfUnlistedItemIsAskedAround) {
  FakePeer peer(kStockNo);
  auto dvm = makeMachineOne(10, {peerAt(peer.port())});
  Controller controller(dvm.get());
  type("07 2000000\n\n");
  controller.handleBeverageSelection();
  EXPECT_EQ(transcript(), kPurchaseHeader + unavailableLine("07") + kClosing);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(fieldOf(peer.requests()[0], "item_num"), "2000000");
}

// A machine 2 that offers every stock question and answers prepayment
// requests with `availability`.
FakePeer::Reply supplier(const std::string& availability) {
  // The text is captured by value because the returned function is called by the peer after this
  // one has returned.
  return [availability](const std::string& request) -> std::string {
    if (request.find("msg_type:req_stock") != std::string::npos) {
      return kStockYes;
    }
    // Whatever is not a stock question is answered as a prepayment, with the item and count copied
    // from the request so that the reply matches it.
    return "msg_type:resp_prepay;src_id:M2;dst_id:M1;item_code:" +
           fieldOf(request, "item_code") +
           ";item_num:" + fieldOf(request, "item_num") +
           ";availability:" + availability + ";";
  };
}

// (3, 4) is the position that peerAt lists, while kStockYes reports (9, 9): the customer is sent
// to the listed position, not the reported one.
const std::string kPrepaidLead =
    "\n현재 해당 자판기에서 구매가 불가합니다.\n"
    "(3, 4) 위치의 자판기에서 구매가 가능합니다.\n\n";

TEST_F(PurchaseTest, PrepaidAtNearestMachineShowsItsCode) {
  FakePeer peer(FakePeer::Mode::kReply, supplier("T"));
  auto dvm = makeMachineOne(10, {peerAt(peer.port())});
  Controller controller(dvm.get());
  // One more than the 10 units here, so the dialogue first asks machine 2 for stock and then sends
  // it the prepayment.
  type("01 11\n\n");
  controller.handleBeverageSelection();

  const std::vector<std::string> requests = peer.requests();
  // Fatal on purpose of the index below: with fewer than two requests, requests[1] would read past
  // the end.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(fieldOf(requests[1], "msg_type"), "req_prepay");
  EXPECT_EQ(fieldOf(requests[1], "item_code"), "01");
  EXPECT_EQ(fieldOf(requests[1], "item_num"), "11");
  // The code is made during the purchase and not known beforehand, so it is taken from the
  // request; the screen and the recorded sale must then show the same one.
  const std::string code = fieldOf(requests[1], "cert_code");
  EXPECT_TRUE(isWellFormedCode(code));
  EXPECT_EQ(transcript(),
            kPurchaseHeader + kPrepaidLead +
                "음료 가격 총 16500원 (콜라 (01) 11개 1500원 * 11)\n" +
                kPaymentDone + "인증코드: " + code + "\n" +
                "(3, 4) 위치의 자판기에서 인증코드를 입력하면 음료를 받을 수 "
                "있습니다.\n" +
                kClosing);
  // The drinks will come from machine 2, so the stock here stays at 10 although the sale is
  // recorded here.
  EXPECT_EQ(dvm->unitsOf("01"), 10);
  const std::list<Sale> sales = dvm->salesSnapshot();
  ASSERT_EQ(sales.size(), 1u);
  ASSERT_NE(sales.front().getPrepayment(), nullptr);
  EXPECT_EQ(sales.front().getPrepayment()->getDvmId(), 2);
  EXPECT_EQ(codeText(sales.front().getPrepayment()->getCertificationCode()),
            code);
}

TEST_F(PurchaseTest, RefusedPrepaymentKeepsLinesAndRecordsNothing) {
  FakePeer peer(FakePeer::Mode::kReply, supplier("F"));
  auto dvm = makeMachineOne(10, {peerAt(peer.port())});
  Controller controller(dvm.get());
  type("01 11\n\n");
  controller.handleBeverageSelection();
  EXPECT_EQ(transcript(),
            kPurchaseHeader + kPrepaidLead +
                "음료 가격 총 16500원 (콜라 (01) 11개 1500원 * 11)\n" +
                kBadMenu);
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(dvm->unitsOf("01"), 10);
  EXPECT_TRUE(dvm->salesSnapshot().empty());
  // After a refusal the dialogue returns without waiting for Enter, so the newline that ends the
  // count and the one after it are both still unread.
  EXPECT_EQ(unread(), "\n\n");
}

// The price line shows what the other machine's report carries: no price
// and no name.
TEST_F(PurchaseTest, ItemNotListedHereCannotBePrepaid) {
  for (const std::string code : {"03", "20"}) {
    SCOPED_TRACE(code);
    FakePeer peer(FakePeer::Mode::kReply, supplier("T"));
    auto dvm = makeMachineOne(10, {peerAt(peer.port())});
    Controller controller(dvm.get());
    type(code + " 1\n\n");
    controller.handleBeverageSelection();
    EXPECT_EQ(transcript(), kPurchaseHeader + kPrepaidLead +
                                "음료 가격 총 0원 ( 1개 0원 * 1)\n" + kBadMenu);
    // One request only: the supplier would have answered T, so the purchase stops after the stock
    // answer and before a prepayment is sent.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(fieldOf(peer.requests()[0], "msg_type"), "req_stock");
    EXPECT_TRUE(dvm->salesSnapshot().empty());
  }
}

// A ':' inside a code word is sent as typed; a code word is sent while the
// longest request that could carry it fits in the 1024 bytes a machine
// reads.
TEST_F(PurchaseTest, CodeWordsThatFitAMessageAreAskedAround) {
  const std::size_t room = kMaxItemCodeBytes;
  // Two characters and room - 2 more make exactly the largest length; the script after the loop
  // adds room - 1 and is one byte over.
  const std::string atTheLimit = "02" + std::string(room - 2, 'x');
  for (const std::string& code : {std::string("01:x"), atTheLimit}) {
    SCOPED_TRACE(code.substr(0, 8));
    FakePeer peer(kStockNo);
    auto dvm = makeMachineOne(10, {peerAt(peer.port())});
    Controller controller(dvm.get());
    type(code + " 1\n\n");
    controller.handleBeverageSelection();
    EXPECT_EQ(transcript(), kPurchaseHeader + unavailableLine(code) + kClosing);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(fieldOf(peer.requests()[0], "item_code"), code);
  }
  type("02" + std::string(room - 1, 'x') + " 1\n");
  FakePeer peer(kStockNo);
  auto dvm = makeMachineOne(10, {peerAt(peer.port())});
  Controller controller(dvm.get());
  controller.handleBeverageSelection();
  EXPECT_EQ(transcript(), kPurchaseHeader + kBadMenu) << "one byte too long";
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(PickupTest, CodeIsHandedOutOnce) {
  auto dvm = makeMachineOne(10, {});
  dvm->saveSaleFromOther("01", 2, "AbC12");
  Controller controller(dvm.get());

  // Blank lines before the code are skipped. After the hand-out the wait takes the blank and the
  // x, as it does at the end of a purchase.
  type("\n\nAbC12 xyz\n");
  controller.handlePrepaidPurchase();
  EXPECT_EQ(transcript(), kPickupEntry + kCodePrompt + kHandedOut + kClosing);
  EXPECT_EQ(unread(), "yz\n");

  type("AbC12\n");
  controller.handlePrepaidPurchase();
  // The code is well formed but already spent, so the answer is that nothing is held here, not
  // that the code is wrong. The dialogue then asks again and ends with the input.
  EXPECT_EQ(transcript(),
            kPickupEntry + kCodePrompt + kNothingHere + kCodePrompt);
}

TEST_F(PickupTest, MalformedCodesAreNotLookedUp) {
  // Each text is also held by a recorded sale, so a look-up would hand it
  // out.
  const std::vector<std::string> codes = {"abcd", "abcdef", "ab-cd", "ab가cd",
                                          "AbC1!"};
  for (const std::string& code : codes) {
    SCOPED_TRACE(code);
    auto dvm = makeMachineOne(10, {});
    dvm->saveSaleFromOther("01", 1, code);
    // Each code gets a Controller with its own GuessLimiter, so the wrong entries of one case do
    // not count in the next.
    Controller controller(dvm.get());
    type(code + "\n");
    controller.handlePrepaidPurchase();
    EXPECT_EQ(transcript(),
              kPickupEntry + kCodePrompt + kWrongCode + kCodePrompt);
  }
}

TEST_F(PickupTest, TwoWordsOnOneLineAreTwoAttempts) {
  auto dvm = makeMachineOne(10, {});
  dvm->saveSaleFromOther("02", 1, "Zz9Aa");
  Controller controller(dvm.get());
  type("Zz9A Zz9Aa\n\n");
  controller.handlePrepaidPurchase();
  // "Zz9A" is one character short and costs an attempt; the prompt then shows again and reads the
  // second word without a new line being typed.
  EXPECT_EQ(transcript(), kPickupEntry + kCodePrompt + kWrongCode +
                              kCodePrompt + kHandedOut + kClosing);
  EXPECT_EQ(unread(), "");
}

TEST_F(PickupTest, EndOfInputReturns) {
  auto dvm = makeMachineOne(10, {});
  Controller controller(dvm.get());
  type("");
  controller.handlePrepaidPurchase();
  EXPECT_EQ(transcript(), kPickupEntry + kCodePrompt);
}

}  // namespace

namespace {

// Serves `text`, then blocks the reader (as a customer who never presses
// Enter) until release(), and ends the input.
class StalledInput : public std::streambuf {
 public:
  explicit StalledInput(std::string text) : text_(std::move(text)) {
    // The read area points straight into text_, so text_ must stay unchanged while the stream is
    // in use. underflow is called only once these characters are used up.
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }
  void waitUntilStalled() {
    // stalled_ stays true once set, so this returns at once if the reader got there first, and the
    // loop covers wake-ups that come without a change.
    MutexLock lock(mutex_);
    while (!stalled_) changed_.wait(mutex_);
  }
  void release() {
    {
      MutexLock lock(mutex_);
      released_ = true;
    }
    changed_.notifyAll();
  }

 protected:
  // Runs on the reading thread. It announces the stall before it sleeps, and the wait gives up the
  // mutex meanwhile so that release can take it. released_ is never reset, so later reads meet the
  // end of input without blocking.
  int_type underflow() override {
    MutexLock lock(mutex_);
    stalled_ = true;
    changed_.notifyAll();
    while (!released_) changed_.wait(mutex_);
    return traits_type::eof();
  }

 private:
  std::string text_;
  Mutex mutex_;
  CondVar changed_;
  bool stalled_ GUARDED_BY(mutex_) = false;
  bool released_ GUARDED_BY(mutex_) = false;
};

}  // namespace

// Once a sale has shown its closing lines, the console waits for Enter
// without holding a graceful stop.
TEST(PurchaseStopTest, ClosingPromptDoesNotHoldAStop) {
  auto dvm = makeMachineOne(10, {});
  // The wait for Enter takes two characters: the newline here is the first, and reading the second
  // finds the text used up and blocks.
  StalledInput script("01 1\n");
  std::istream in(&script);
  std::ostringstream out;
  std::ostringstream err;
  Controller controller(dvm.get(), in, out, err);
  std::thread console([&] { controller.handleBeverageSelection(); });
  script.waitUntilStalled();
  // A limit of 0 ms asks whether the machine is idle now, while the console is still blocked. The
  // check must not be fatal: returning here would destroy a thread that has not been joined, which
  // ends the process.
  EXPECT_TRUE(dvm->activities().waitIdle(std::chrono::milliseconds(0)));
  script.release();
  console.join();
  // The transcript is read only after the join, since a string stream may not be read while
  // another thread writes to it.
  EXPECT_NE(out.str().find(kPaymentDone), std::string::npos) << out.str();
  EXPECT_EQ(dvm->unitsOf("01"), 9);
}

namespace {

// The request forms answer as the Part's machine 1 does: coordinates of the
// Controller's (0, 0), the count offered when stocked, the error reply for
// an item_num that does not convert; neither changes the stock.
TEST(ControllerRequestTest, StockQuestionsAreAnsweredFromOwnStock) {
  auto dvm = makeMachineOne(10);
  const Controller controller(dvm.get());
  const std::string ask = "msg_type:req_stock;src_id:M2;dst_id:0;";
  // An offer repeats the count asked for, 3, and not the 10 on hand. Asking for 11 or for the
  // unknown item 99 gives a well-formed answer with 0; only a count that is not a number gives the
  // error reply.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ask + "item_code:01;item_num:3;",
       "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:01;item_num:3;"
       "coor_x:0;coor_y:0;"},
      {ask + "item_code:01;item_num:11;",
       "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:01;item_num:0;"
       "coor_x:0;coor_y:0;"},
      {ask + "item_code:99;item_num:1;",
       "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:99;item_num:0;"
       "coor_x:0;coor_y:0;"},
      {ask + "item_code:01;item_num:abc;",
       "msg_type:error;detail:unknown_request;"},
  };
  for (const auto& [request, reply] : cases) {
    EXPECT_EQ(controller.handleCheckStockRequest(request), reply) << request;
  }
  EXPECT_EQ(dvm->unitsOf("01"), 10);
}

// A prepayment is accepted, and recorded, only from a listed machine at its
// address (machine 2 is listed at 127.0.0.1).
TEST(ControllerRequestTest, PrepaymentIsBookedOnlyForAListedMachine) {
  auto dvm = makeMachineOne(10);
  const Controller controller(dvm.get());
  const std::string request =
      "msg_type:req_prepay;src_id:M2;dst_id:M1;cert_code:aB3xZ;"
      "item_code:01;item_num:3;";
  const std::string answer =
      "msg_type:resp_prepay;src_id:M1;dst_id:M2;item_code:01;item_num:3;"
      "availability:";
  // The same request is sent twice, first from an address that is not machine 2's. That refusal
  // must leave the code unused and the stock at 10, or the second call could not succeed.
  EXPECT_EQ(controller.handlePrepaymentRequest(request, "10.0.0.9"),
            answer + "F;");
  EXPECT_EQ(dvm->unitsOf("01"), 10);
  EXPECT_EQ(controller.handlePrepaymentRequest(request, "127.0.0.1"),
            answer + "T;");
  // 10 less the 3 prepaid: the units leave the stock at booking time, not when the customer comes
  // for them. The pick-up below then shows that the sale holds the code.
  EXPECT_EQ(dvm->unitsOf("01"), 7);
  EXPECT_TRUE(dvm->processPrepaidItem("aB3xZ"));
}

// runServer writes its line and serves until the server is stopped.
TEST(ControllerRequestTest, RunServerAnnouncesItsPortAndServes) {
  auto dvm = makeMachineOne(10);
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  Controller controller(dvm.get(), in, out, err);
  PeerRequestHandler handler(dvm.get(), controller.getLocation());
  RequestServerOptions options;
  options.listenAddress = "127.0.0.1";
  // Port 0 lets the system choose a free port, so the number is known only from server.port()
  // after open.
  options.port = 0;
  RequestServer server(options, handler);
  // Opened before the thread starts, so the port is already bound when the question below is sent
  // to it.
  ASSERT_TRUE(server.open());
  std::thread serving([&] { controller.runServer(server); });
  const OtherDVM self(1, Location(0, 0), "127.0.0.1", server.port(), 2000);
  // The machine is asked over a real connection as if it were another one; 4 is within its 10
  // units of 02, so the answer repeats 4.
  const CheckStockResponse stock = askStockOf(self, {"02", 4}, 2);
  // serve returns only once the server is stopped, so joining first would wait for ever. The join
  // in turn comes before `out` is read.
  server.stop();
  serving.join();
  EXPECT_EQ(stock.itemNum, 4);
  EXPECT_EQ(out.str(), "DVM Controller Server is running on port " +
                           std::to_string(server.port()) + "...\n");
}

}  // namespace

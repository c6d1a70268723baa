#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/dvm.h"
#include "net/peer_client.h"
#include "net/socket_message.h"
#include "tests/fake_peer.h"
#include "tests/test_support.h"

namespace {

struct Peer {
  int dvmId;
  int x;
  int y;
  int port;
};

// Machine 1 at (1, 2) with 10 units of 01 (콜라, 1500) and 02 (사이다,
// 1400), knowing `peers` in the given order on 127.0.0.1.
std::unique_ptr<DVM> machineKnowing(const std::vector<Peer>& peers,
                                    int timeoutMs = 2000) {
  std::list<OtherDVM> others;
  for (const Peer& peer : peers) {
    others.emplace_back(peer.dvmId, Location(peer.x, peer.y), "127.0.0.1",
                        peer.port, timeoutMs);
  }
  return makeMachineOne(10, std::move(others));
}

// A stock answer offering `units`, reporting a position unlike the one
// machine 1 holds for any machine.
std::string offering(int units) {
  return "msg_type:resp_stock;src_id:2;dst_id:M1;item_code:01;item_num:" +
         std::to_string(units) + ";coor_x:99;coor_y:98;";
}

SaleRequest orderOf(const std::string& code, int units) {
  return SaleRequest{code, units, Item("", "", 0)};
}

struct SupplierCase {
  int offeredByTwo;
  int offeredByThree;
  std::string report;
};

TEST(QueryStocks, ChoosesTheNearestSupplierAtItsHeldLocation) {
  const std::vector<SupplierCase> cases = {
      {11, 11, "flag:other;item_code:01;count:11;x:3;y:4;target: 2"},
      {0, 11, "flag:other;item_code:01;count:11;x:5;y:6;target: 3"},
      {11, 0, "flag:other;item_code:01;count:11;x:3;y:4;target: 2"},
      {1, 0, "flag:other;item_code:01;count:11;x:3;y:4;target: 2"},
      {0, 0, "flag:not_available;item_code:01"},
      {-3, 0, "flag:not_available;item_code:01"},
  };
  for (const SupplierCase& c : cases) {
    FakePeer two(offering(c.offeredByTwo));
    FakePeer three(offering(c.offeredByThree));
    auto dvm = machineKnowing({{2, 3, 4, two.port()}, {3, 5, 6, three.port()}});
    EXPECT_EQ(dvm->queryStocks("01", 11), c.report)
        << c.offeredByTwo << " " << c.offeredByThree;
    const std::vector<std::string> asked = {writeStockQuestion({"01", 11}, 1)};
    EXPECT_EQ(two.requests(), asked);
    EXPECT_EQ(three.requests(), asked);
    EXPECT_EQ(dvm->unitsOf("01"), 10);
    EXPECT_TRUE(dvm->salesSnapshot().empty());
  }
}

TEST(QueryStocks, StockHereAsksNobody) {
  FakePeer two(offering(11));
  auto dvm = machineKnowing({{2, 3, 4, two.port()}});
  EXPECT_EQ(dvm->queryStocks("01", 10),
            "flag:this;item_code:01;total_price:15000;item_name:콜라 "
            "(01);count:10");
  EXPECT_TRUE(two.requests().empty());
}

TEST(QueryStocks, UnreachableMachinesAreNotSuppliers) {
  FakePeer three(offering(11));
  {
    auto dvm =
        machineKnowing({{2, 3, 4, closedPort()}, {3, 5, 6, closedPort()}});
    CerrCapture err;
    EXPECT_EQ(dvm->queryStocks("01", 11), "flag:not_available;item_code:01");
    EXPECT_EQ(err.text(), "Connection failed\nConnection failed\n");
  }
  {
    auto dvm =
        machineKnowing({{2, 3, 4, closedPort()}, {3, 5, 6, three.port()}});
    CerrCapture err;
    EXPECT_EQ(dvm->queryStocks("01", 11),
              "flag:other;item_code:01;count:11;x:5;y:6;target: 3");
    EXPECT_EQ(err.text(), "Connection failed\n");
  }
  FakePeer silent(FakePeer::Mode::kSilent, nullptr);
  {
    auto dvm = machineKnowing(
        {{2, 3, 4, silent.port()}, {3, 5, 6, three.port()}}, 200);
    CerrCapture err;
    EXPECT_EQ(dvm->queryStocks("01", 11),
              "flag:other;item_code:01;count:11;x:5;y:6;target: 3");
    EXPECT_EQ(err.text(), "Failed to receive response\n");
  }
}

TEST(QueryStocks, TieGoesToTheEarlierMachineInTheList) {
  FakePeer two(offering(11));
  FakePeer three(offering(11));
  // (3, 4) and (-1, 0) are both 4 away from (1, 2).
  auto twoFirst =
      machineKnowing({{2, 3, 4, two.port()}, {3, -1, 0, three.port()}});
  EXPECT_EQ(twoFirst->queryStocks("01", 11),
            "flag:other;item_code:01;count:11;x:3;y:4;target: 2");
  auto threeFirst =
      machineKnowing({{3, -1, 0, three.port()}, {2, 3, 4, two.port()}});
  EXPECT_EQ(threeFirst->queryStocks("01", 11),
            "flag:other;item_code:01;count:11;x:-1;y:0;target: 3");
}

TEST(QueryStocks, CodeIsAskedAsGiven) {
  FakePeer two(offering(0));
  auto dvm = machineKnowing({{2, 3, 4, two.port()}});
  EXPECT_EQ(dvm->queryStocks("1", 1), "flag:not_available;item_code:1");
  EXPECT_EQ(two.requests(),
            std::vector<std::string>{
                "msg_type:req_stock;src_id:M1;dst_id:0;item_code:1;"
                "item_num:1;"});
}

TEST(QueryStocks, UnreadableAnswerPassesTheExceptionOn) {
  FakePeer two("msg_type:error;detail:unknown_request;");
  FakePeer three(offering(11));
  auto dvm = machineKnowing({{2, 3, 4, two.port()}, {3, 5, 6, three.port()}});
  EXPECT_THROW(dvm->queryStocks("01", 11), std::out_of_range);
  EXPECT_TRUE(three.requests().empty());
}

const char kAccept[] =
    "msg_type:resp_prepay;src_id:M2;dst_id:M1;item_code:01;item_num:3;"
    "availability:T;";
const char kDecline[] =
    "msg_type:resp_prepay;src_id:M2;dst_id:M1;item_code:01;item_num:3;"
    "availability:F;";

bool isFiveLettersOrDigits(const std::string& code) {
  if (code.size() != 5) return false;
  for (char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

TEST(PrepaidOrder, AcceptedOrderRecordsTheSaleForThatMachine) {
  FakePeer two(kAccept);
  FakePeer three(kAccept);
  auto dvm = machineKnowing({{2, 3, 4, two.port()}, {3, 5, 6, three.port()}});

  const auto [location, code] = dvm->requestOrder(2, orderOf("01", 3));
  EXPECT_EQ(location.getX(), 3);
  EXPECT_EQ(location.getY(), 4);
  EXPECT_TRUE(isFiveLettersOrDigits(code)) << code;

  ASSERT_EQ(two.requests().size(), 1u);
  const SocketMessage sent = SocketMessage::deserialize(two.requests()[0]);
  EXPECT_EQ(two.requests()[0], writePrepaymentRequest({"01", 3, code}, 1, 2));
  EXPECT_EQ(sent.msgType, "req_prepay");
  EXPECT_EQ(sent.msgContent.at("cert_code"), code);
  EXPECT_TRUE(three.requests().empty());

  const std::list<Sale> sales = dvm->salesSnapshot();
  ASSERT_EQ(sales.size(), 1u);
  const Sale& sale = sales.front();
  EXPECT_EQ(sale.getItem().code, "01");
  EXPECT_EQ(sale.getItem().name, "콜라");
  EXPECT_EQ(sale.getItemNum(), 3);
  EXPECT_EQ(sale.getTotalPrice(), 4500);
  ASSERT_NE(sale.getPrepayment(), nullptr);
  EXPECT_EQ(sale.getPrepayment()->getDvmId(), 2);
  EXPECT_EQ(codeText(sale.getPrepayment()->getCertificationCode()), code);

  EXPECT_EQ(dvm->unitsOf("01"), 10);
  EXPECT_FALSE(dvm->processPrepaidItem(code));
}

TEST(PrepaidOrder, MoreUnitsThanHeldHereCanBePrepaid) {
  FakePeer two(kAccept);
  auto dvm = machineKnowing({{2, 3, 4, two.port()}});
  const std::string code = dvm->requestOrder(2, orderOf("01", 20)).second;
  EXPECT_EQ(two.requests(), std::vector<std::string>{writePrepaymentRequest(
                                {"01", 20, code}, 1, 2)});
  EXPECT_EQ(dvm->unitsOf("01"), 10);
  EXPECT_EQ(dvm->salesSnapshot().size(), 1u);
}

struct FailedCase {
  const char* why;
  FakePeer::Mode mode;
  std::string reply;
};

TEST(PrepaidOrder, FailedExchangeRecordsNoSale) {
  const std::vector<FailedCase> declined = {
      {"declined", FakePeer::Mode::kReply, kDecline},
      {"lower-case t", FakePeer::Mode::kReply,
       "item_code:01;item_num:3;availability:t;"},
      {"closes at once", FakePeer::Mode::kCloseAtOnce, ""},
      {"silent", FakePeer::Mode::kSilent, ""},
  };
  for (const FailedCase& c : declined) {
    const std::string reply = c.reply;
    FakePeer two(c.mode, [reply](const std::string&) { return reply; });
    auto dvm = machineKnowing({{2, 3, 4, two.port()}}, 300);
    CerrCapture err;
    try {
      dvm->requestOrder(2, orderOf("01", 3));
      ADD_FAILURE() << c.why << ": no exception";
    } catch (const DVMNotFoundException&) {
      ADD_FAILURE() << c.why << ": wrong exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Prepayment not available") << c.why;
    }
    EXPECT_TRUE(dvm->salesSnapshot().empty()) << c.why;
    EXPECT_EQ(dvm->unitsOf("01"), 10) << c.why;
  }
  {
    auto dvm = machineKnowing({{2, 3, 4, closedPort()}});
    CerrCapture err;
    EXPECT_THROW(
        {
          try {
            dvm->requestOrder(2, orderOf("01", 3));
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Prepayment not available");
            throw;
          }
        },
        std::runtime_error);
    EXPECT_EQ(err.text(), "Connection failed\n");
    EXPECT_TRUE(dvm->salesSnapshot().empty());
  }
}

TEST(PrepaidOrder, UnreadableAnswerPassesOnAndRecordsNoSale) {
  FakePeer garbage("hello");
  auto dvm = machineKnowing({{2, 3, 4, garbage.port()}});
  EXPECT_THROW(dvm->requestOrder(2, orderOf("01", 3)), std::invalid_argument);
  FakePeer huge("item_num:99999999999;availability:T;");
  auto other = machineKnowing({{2, 3, 4, huge.port()}});
  EXPECT_THROW(other->requestOrder(2, orderOf("01", 3)), std::out_of_range);
  EXPECT_TRUE(dvm->salesSnapshot().empty());
  EXPECT_TRUE(other->salesSnapshot().empty());
}

TEST(PrepaidOrder, UnknownMachineOrItemSendsNothing) {
  FakePeer two(kAccept);
  auto dvm = machineKnowing({{2, 3, 4, two.port()}});
  try {
    dvm->requestOrder(7, orderOf("01", 3));
    ADD_FAILURE() << "no exception";
  } catch (const DVMNotFoundException& e) {
    EXPECT_STREQ(e.what(), "DVM not found with ID: 7");
  }
  try {
    dvm->requestOrder(2, orderOf("03", 3));
    ADD_FAILURE() << "no exception";
  } catch (const DVMNotFoundException&) {
    ADD_FAILURE() << "wrong exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Item not found");
  }
  EXPECT_TRUE(two.requests().empty());
  EXPECT_TRUE(dvm->salesSnapshot().empty());
}

TEST(PrepaidOrder, OnlyTheFirstMachineWithTheNumberIsAsked) {
  FakePeer declining(kDecline);
  FakePeer accepting(kAccept);
  auto dvm = machineKnowing(
      {{2, 3, 4, declining.port()}, {2, 3, 4, accepting.port()}});
  EXPECT_THROW(dvm->requestOrder(2, orderOf("01", 3)), std::runtime_error);
  EXPECT_EQ(declining.requests().size(), 1u);
  EXPECT_TRUE(accepting.requests().empty());
  EXPECT_TRUE(dvm->salesSnapshot().empty());
}

TEST(PrepaidOrder, EachOrderGetsItsOwnCode) {
  FakePeer two(kAccept);
  auto dvm = machineKnowing({{2, 3, 4, two.port()}});
  const std::string first = dvm->requestOrder(2, orderOf("01", 1)).second;
  const std::string second = dvm->requestOrder(2, orderOf("02", 1)).second;
  const std::vector<std::string> sent = two.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(SocketMessage::deserialize(sent[0]).msgContent.at("cert_code"),
            first);
  EXPECT_EQ(SocketMessage::deserialize(sent[1]).msgContent.at("cert_code"),
            second);
  EXPECT_NE(first, second);
  EXPECT_EQ(dvm->salesSnapshot().size(), 2u);
}

}  // namespace

#include "net/request_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/dvm.h"
#include "net/peer_client.h"
#include "net/request_handler.h"
#include "net/socket.h"
#include "tests/fake_peer.h"
#include "tests/test_support.h"

namespace {

// Machine 1's request server on 127.0.0.1, served on a thread of its own
// from start() until destruction.
class ServedMachine {
 public:
  ServedMachine(DVM* dvm, int readTimeoutMs, int port = 0)
      : server("127.0.0.1", port, readTimeoutMs,
               [dvm](const std::string& request, const std::string& peerIp) {
                 return PeerRequestHandler(dvm, Location(0, 0))
                     .answer(request, peerIp);
               }) {}
  ~ServedMachine() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  ServedMachine(const ServedMachine&) = delete;
  ServedMachine& operator=(const ServedMachine&) = delete;

  bool start() {
    if (!server.open()) return false;
    thread = std::thread([this] { server.serve(); });
    return true;
  }
  int port() const { return server.port(); }

 private:
  RequestServer server;
  std::thread thread;
};

// One request and its reply on a fresh connection, closed by the server
// first; false when no reply came or more followed it.
bool exchange(int port, const std::string& request, std::string* reply) {
  return exchangeOnce(port, request,
                      {2000, 3000, ReplyRead::kOneReadThenClosed}, reply);
}

const char kStockQuestion[] =
    "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num:3;";
const char kStockAnswer[] =
    "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:01;item_num:3;"
    "coor_x:0;coor_y:0;";

TEST(RequestServer, AnswersAPeerClientOverLoopback) {
  auto dvm = makeMachineOne(10);
  ServedMachine machine(dvm.get(), 2000);
  ASSERT_TRUE(machine.start());

  std::string reply;
  ASSERT_TRUE(exchange(machine.port(), kStockQuestion, &reply));
  EXPECT_EQ(reply, kStockAnswer);

  // Machine 2's handle on machine 1.
  const OtherDVM one(1, Location(1, 2), "127.0.0.1", machine.port());
  const CheckStockResponse stock = askStockOf(one, {"02", 4}, 2);
  EXPECT_EQ(stock.dvmId, 2);
  EXPECT_EQ(stock.itemCode, "02");
  EXPECT_EQ(stock.itemNum, 4);
  EXPECT_EQ(stock.coorX, 0);
  EXPECT_EQ(stock.coorY, 0);
  EXPECT_EQ(askStockOf(one, {"02", 11}, 2).itemNum, 0);

  const askPrepaymentResponse prepaid =
      askPrepaymentOf(one, {"01", 3, "Xy7Q2"}, 2);
  EXPECT_TRUE(prepaid.availability);
  EXPECT_EQ(prepaid.itemCode, "01");
  EXPECT_EQ(prepaid.itemNum, 3);
  EXPECT_EQ(dvm->unitsOf("01"), 7);
  EXPECT_TRUE(dvm->processPrepaidItem("Xy7Q2"));

  EXPECT_FALSE(askPrepaymentOf(one, {"01", 3, "Zz7Q2"}, 9).availability);
  EXPECT_EQ(dvm->unitsOf("01"), 7);
}

TEST(RequestServer, ConnectionWithoutRequestGetsNoReply) {
  auto dvm = makeMachineOne(10);
  ServedMachine machine(dvm.get(), 2000);
  ASSERT_TRUE(machine.start());

  int quiet = -1;
  ASSERT_EQ(connectTo("127.0.0.1", machine.port(), 2000, &quiet),
            ConnectStatus::kConnected);
  ::shutdown(quiet, SHUT_WR);
  std::string nothing;
  EXPECT_FALSE(receiveOnce(quiet, 3000, &nothing));
  EXPECT_EQ(nothing, "");
  closeSocket(quiet);

  int gone = -1;
  ASSERT_EQ(connectTo("127.0.0.1", machine.port(), 2000, &gone),
            ConnectStatus::kConnected);
  closeSocket(gone);

  std::string reply;
  ASSERT_TRUE(exchange(machine.port(), kStockQuestion, &reply));
  EXPECT_EQ(reply, kStockAnswer);
}

TEST(RequestServer, GoesOnAfterUnreadableRequests) {
  auto dvm = makeMachineOne(10);
  ServedMachine machine(dvm.get(), 2000);
  ASSERT_TRUE(machine.start());

  const std::vector<std::string> bad = {
      "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num:abc;",
      "msg_type:req_prepay;src_id:M2;dst_id:M1;cert_code:Ab3dE;item_code:01;"
      "item_num:99999999999;",
      "hello",
      std::string(3000, 'x'),
  };
  for (const std::string& request : bad) {
    std::string reply;
    ASSERT_TRUE(exchange(machine.port(), request, &reply))
        << request.substr(0, 40);
    EXPECT_EQ(reply, "msg_type:error;detail:unknown_request;");
  }
  std::string reply;
  ASSERT_TRUE(exchange(machine.port(), kStockQuestion, &reply));
  EXPECT_EQ(reply, kStockAnswer);
  EXPECT_EQ(dvm->unitsOf("01"), 10);
}

TEST(RequestServer, ReadsOnlyTheFirst1024Bytes) {
  auto dvm = makeMachineOne(10);
  ServedMachine machine(dvm.get(), 2000);
  ASSERT_TRUE(machine.start());
  const std::string request = std::string(kStockQuestion) +
                              "pad:" + std::string(1100, 'x') + ";item_num:11;";
  std::string reply;
  ASSERT_TRUE(exchange(machine.port(), request, &reply));
  EXPECT_EQ(reply, kStockAnswer);
}

TEST(RequestServer, SilentClientHoldsOthersOnlyForTheReadLimit) {
  auto dvm = makeMachineOne(10);
  ServedMachine machine(dvm.get(), 300);
  ASSERT_TRUE(machine.start());

  int silent = -1;
  ASSERT_EQ(connectTo("127.0.0.1", machine.port(), 2000, &silent),
            ConnectStatus::kConnected);
  const auto start = std::chrono::steady_clock::now();
  // Well past the server's read limit, well short of a server that waits
  // on the silent client much longer.
  const OtherDVM one(1, Location(1, 2), "127.0.0.1", machine.port(), 2500);
  const CheckStockResponse stock = askStockOf(one, {"01", 3}, 2);
  EXPECT_EQ(stock.itemNum, 3);
  EXPECT_EQ(stock.dvmId, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  std::string nothing;
  EXPECT_FALSE(receiveOnce(silent, 3000, &nothing));
  closeSocket(silent);
}

TEST(RequestServer, BindFailsOnAPortInUse) {
  Listener taken;
  ASSERT_EQ(taken.open("127.0.0.1", 0), Listener::Status::kListening);
  auto dvm = makeMachineOne(10);
  for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
    CerrCapture err;
    RequestServer server(
        address, taken.port(), 300,
        [](const std::string&, const std::string&) { return std::string(); });
    EXPECT_FALSE(server.open()) << address;
    EXPECT_EQ(err.text(), "Bind failed\n") << address;
  }
}

TEST(RequestServer, RebindsRightAfterStopping) {
  auto dvm = makeMachineOne(10);
  int port = 0;
  {
    ServedMachine first(dvm.get(), 2000);
    ASSERT_TRUE(first.start());
    port = first.port();
    // The server closes first and the client only later, so that the
    // server's side of each connection is left waiting in TIME_WAIT.
    for (int i = 0; i < 3; ++i) {
      int fd = -1;
      ASSERT_EQ(connectTo("127.0.0.1", port, 2000, &fd),
                ConnectStatus::kConnected);
      sendText(fd, kStockQuestion);
      std::string reply;
      EXPECT_TRUE(receiveOnce(fd, 3000, &reply));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(receiveOnce(fd, 3000, &reply));
      closeSocket(fd);
    }
  }
  CerrCapture err;
  ServedMachine second(dvm.get(), 2000, port);
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.port(), port);
  EXPECT_EQ(err.text(), "");
  std::string reply;
  ASSERT_TRUE(exchange(port, kStockQuestion, &reply));
  EXPECT_EQ(reply, kStockAnswer);
}

std::string codeNumber(int i) {
  char text[8];
  std::snprintf(text, sizeof(text), "Q%04d", i);
  return text;
}

// Orders on this thread while another thread questions the server, so that
// a thread sanitizer build sees every shared access.
TEST(RequestServerConcurrency, OrdersOverlapQuestionsAndPrepayments) {
  constexpr int kRounds = 300;
  constexpr int kUnits = 100000;
  FakePeer three(
      "msg_type:resp_prepay;src_id:M3;dst_id:M1;item_code:01;item_num:1;"
      "availability:T;");
  auto dvm = makeMachineOne(kUnits, otherMachines(three.port()));
  ServedMachine machine(dvm.get(), 2000);
  ASSERT_TRUE(machine.start());

  int offered = 0;
  int accepted = 0;
  std::thread questioner([&] {
    const OtherDVM one(1, Location(1, 2), "127.0.0.1", machine.port());
    for (int i = 0; i < kRounds; ++i) {
      if (i % 2 == 0) {
        offered += askStockOf(one, {"01", 1}, 2).itemNum;
      } else {
        accepted +=
            askPrepaymentOf(one, {"02", 1, codeNumber(i)}, 2).availability;
      }
    }
  });

  int redeemed = 0;
  int prepaidThere = 0;
  for (int i = 0; i < kRounds; ++i) {
    dvm->requestOrder(SaleRequest{"01", 1, Item("", "", 0)});
    EXPECT_EQ(dvm->queryStocks("02", 1).rfind("flag:this;", 0), 0u);
    if (i % 10 == 0) {
      dvm->requestOrder(3, SaleRequest{"01", 1, Item("", "", 0)});
      ++prepaidThere;
    }
    redeemed += dvm->processPrepaidItem(codeNumber(i));
  }
  questioner.join();

  for (int i = 0; i < kRounds; ++i) {
    redeemed += dvm->processPrepaidItem(codeNumber(i));
  }
  EXPECT_EQ(offered, kRounds / 2);
  EXPECT_EQ(accepted, kRounds / 2);
  EXPECT_EQ(redeemed, kRounds / 2);
  EXPECT_EQ(dvm->unitsOf("01"), kUnits - kRounds);
  EXPECT_EQ(dvm->unitsOf("02"), kUnits - kRounds / 2);
  EXPECT_EQ(dvm->salesSnapshot().size(),
            static_cast<std::size_t>(kRounds + prepaidThere + kRounds / 2));
  EXPECT_EQ(three.requests().size(), static_cast<std::size_t>(prepaidThere));
}

}  // namespace

// The request server facing clients that misbehave: silent, half-sent,
// oversized, vanishing and resetting connections. After each one it still
// answers a well-formed request from another client, and nothing is
// recorded or taken from stock.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "net/socket.h"
#include "net/socket_message.h"
#include "net/wire.h"
#include "tests/test_support.h"

namespace {

const char kErrorReply[] = "msg_type:error;detail:unknown_request;";

constexpr int kReadLimitMs = 500;
// Generous bound on every single wait of a test client.
constexpr int kClientLimitMs = 10000;

const char kStockQuestion[] =
    "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num:3;";
const char kStockAnswer[] =
    "msg_type:resp_stock;src_id:1;dst_id:M2;item_code:01;item_num:3;"
    "coor_x:0;coor_y:0;";

// One raw connection to the server on 127.0.0.1; closed on destruction.
class Client {
 public:
  explicit Client(int port) {
    connected = connectTo("127.0.0.1", port, kClientLimitMs, &fd) ==
                ConnectStatus::kConnected;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool isConnected() const { return connected; }
  bool send(const std::string& text) { return sendText(fd, text); }

  // The next bytes from the server; nullopt when it closed (or reset) the
  // connection or sent nothing within the bound.
  std::optional<std::string> receive() {
    std::string text;
    if (!receiveOnce(fd, kClientLimitMs, &text)) return std::nullopt;
    return text;
  }

  // Makes the next close send a reset instead of an orderly end.
  void resetOnClose() {
    const linger hardClose{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hardClose, sizeof(hardClose));
  }

  void close() {
    closeSocket(fd);
    fd = -1;
  }

 private:
  int fd = -1;
  bool connected = false;
};

// Machine 1 with 10 units of 01 and 02, knowing machines 2 and 3 at
// 127.0.0.1, served by its Controller on an ephemeral loopback port for the
// life of the fixture.
class ServerFaultsTest : public ::testing::Test {
 protected:
  ServerFaultsTest()
      : dvm(makeMachineOne(10)), served(dvm.get(), kReadLimitMs) {}

  void SetUp() override {
    ASSERT_TRUE(served.isServing());
    port = served.port();
  }

  // One well-formed exchange from a fresh client; its reply or "".
  std::string ask(const std::string& request) {
    std::string reply;
    exchangeOnce(port, request, {kClientLimitMs, kClientLimitMs}, &reply);
    return reply;
  }

  void expectServedAndUntouched() {
    EXPECT_EQ(ask(kStockQuestion), kStockAnswer);
    EXPECT_EQ(dvm->unitsOf("01"), 10);
    EXPECT_EQ(dvm->unitsOf("02"), 10);
    EXPECT_TRUE(dvm->salesSnapshot().empty());
  }

  std::unique_ptr<DVM> dvm;
  ServingMachine served;
  int port = 0;
};

TEST_F(ServerFaultsTest, SilentClientsAreDroppedAfterTheReadLimit) {
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(silent.back()->isConnected());
  }
  expectServedAndUntouched();
  for (auto& client : silent) {
    EXPECT_EQ(client->receive(), std::nullopt)
        << "a client that sent nothing gets no reply, only the close";
  }
}

struct HalfRequest {
  const char* name;
  const char* sent;
};

void PrintTo(const HalfRequest& half, std::ostream* out) { *out << half.name; }

class ServerFaultsHalfRequestTest
    : public ServerFaultsTest,
      public ::testing::WithParamInterface<HalfRequest> {};

// The server reads until a request is complete; one that never is gets the
// error reply when the read limit ends it, and nothing is booked for it. The
// sender stays connected and silent meanwhile.
TEST_P(ServerFaultsHalfRequestTest, GetsTheErrorReplyAtTheReadLimit) {
  Client half(port);
  ASSERT_TRUE(half.isConnected());
  ASSERT_TRUE(half.send(GetParam().sent));
  EXPECT_EQ(half.receive(), std::optional<std::string>(kErrorReply));
  EXPECT_EQ(half.receive(), std::nullopt) << "closed after the one reply";
  expectServedAndUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    ServerFaults, ServerFaultsHalfRequestTest,
    ::testing::Values(
        HalfRequest{"InsideTheMarker", "msg_type:req_st"},
        HalfRequest{"InsideTheCount",
                    "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;"
                    "item_num:"},
        HalfRequest{"BeforeTheCountKey",
                    "msg_type:req_prepay;src_id:M2;dst_id:M1;"
                    "cert_code:aB3dE;item_code:01;item_n"},
        HalfRequest{"WithoutTheFinalSeparator",
                    "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;"
                    "item_num:3"}),
    [](const ::testing::TestParamInfo<HalfRequest>& info) {
      return std::string(info.param.name);
    });

TEST_F(ServerFaultsTest, OversizedRequestsAreCutToOneRead) {
  const std::string filler(64 * 1024, 'x');
  struct Case {
    std::string sent;
    std::string reply;
  };
  const Case cases[] = {
      {std::string(64 * 1024, 'A'), kErrorReply},
      {kStockQuestion + filler, kStockAnswer},
  };
  for (const Case& c : cases) {
    Client big(port);
    ASSERT_TRUE(big.isConnected());
    big.send(c.sent);  // may fail once the server has closed: ignored
    const std::optional<std::string> reply = big.receive();
    if (reply.has_value()) {
      EXPECT_EQ(*reply, c.reply) << "answered from the first 1024 bytes";
    }
    big.close();
    expectServedAndUntouched();
  }
}

TEST_F(ServerFaultsTest, ClientsThatCloseAtOnceGetNothingAndHarmNothing) {
  for (int i = 0; i < 20; ++i) {
    Client gone(port);
    ASSERT_TRUE(gone.isConnected());
    gone.close();
  }
  expectServedAndUntouched();
}

// Requests whose senders reset the connection while they wait behind a
// silent client: the server reads them only after the reset, its reply
// meets the dead connection and fails quietly, and serving goes on.
TEST_F(ServerFaultsTest, ClientsThatResetBeforeTheReplyHarmNothing) {
  for (int round = 0; round < 2; ++round) {
    Client blocker(port);
    ASSERT_TRUE(blocker.isConnected());
    for (int i = 0; i < 4; ++i) {
      Client reset(port);
      ASSERT_TRUE(reset.isConnected());
      reset.send(kStockQuestion);
      reset.resetOnClose();
      reset.close();
    }
    EXPECT_EQ(blocker.receive(), std::nullopt);
  }
  expectServedAndUntouched();
}

TEST_F(ServerFaultsTest, APrepaymentFromAnUnlistedMachineIsRefused) {
  EXPECT_EQ(ask("msg_type:req_prepay;src_id:M9;dst_id:M1;cert_code:aB3dE;"
                "item_code:01;item_num:3;"),
            "msg_type:resp_prepay;src_id:M1;dst_id:M9;item_code:01;"
            "item_num:3;availability:F;");
  expectServedAndUntouched();
}

}  // namespace

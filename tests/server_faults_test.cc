// The request server with the node's request handling, facing clients that
// misbehave: silent, half-sent, oversized, vanishing and resetting
// connections, a crowd of idle and trickling ones, requests sent in pieces
// and askers that leave before their prepayment is written. Good clients
// keep getting exact answers, and nothing is recorded or taken from stock
// that was not answered T.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/dvm.h"
#include "domain/item.h"
#include "domain/mutex.h"
#include "domain/sale.h"
#include "net/socket.h"
#include "net/wire.h"
#include "tests/test_socket.h"
#include "tests/test_support.h"
#include "tests/write_gate.h"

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

// A prepayment request from listed machine 2 and the answer it should get.
std::string prepaymentFromTwo(const std::string& code, int units) {
  return "msg_type:req_prepay;src_id:M2;dst_id:M1;cert_code:" + code +
         ";item_code:01;item_num:" + std::to_string(units) + ";";
}
std::string prepaymentAnswer(int units, bool accepted) {
  return "msg_type:resp_prepay;src_id:M1;dst_id:M2;item_code:01;item_num:" +
         std::to_string(units) + ";availability:" + (accepted ? "T" : "F") +
         ";";
}

// True once `done` holds, checked every few ms for at most `limitMs`.
bool eventually(const std::function<bool()>& done, int limitMs = 10000) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One raw connection to the server on 127.0.0.1; closed on destruction.
class Client {
 public:
  explicit Client(int port) {
    connected = connectTo("127.0.0.1", port, kClientLimitMs, &fd) ==
                ConnectStatus::kConnected;
  }
  // Connects from `from`, a loopback address.
  Client(int port, const char* from) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    connected =
        fd >= 0 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) ==
            0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool isConnected() const { return connected; }
  bool send(const std::string& text) { return sendText(fd, text); }
  // Says "that is all" and goes on reading.
  void endWriting() { ::shutdown(fd, SHUT_WR); }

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

  // True when something arrived or the server closed, without waiting.
  bool hasNews() const {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

 private:
  int fd = -1;
  bool connected = false;
};

// Machine 1 with 10 units of 01 and 02, knowing machines 2 and 3 at
// 127.0.0.1, served on an ephemeral loopback port for the life of the
// fixture.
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

// One request text, how it may be answered, and what each answer books.
struct RequestCase {
  const char* name;
  std::string text;
  std::size_t split;       // where the text is cut into two pieces
  std::string reply;       // to the whole text
  int booked;              // units of 01 the whole text books
  std::string firstReply;  // to the first piece alone
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

enum class Way { kWhole, kWholeThenHalfClosed, kTwoPieces, kFirstPieceAlone };

class ServerFaultsFourWaysTest : public ::testing::TestWithParam<RequestCase> {
};

// Each text sent whole, whole and then half-closed, in two pieces 5 ms
// apart, and as its first piece alone followed by silence. The first three
// get the answer to the whole text; the last the answer to the piece, once
// the server's quiet time has passed (its time limit is a minute away). An
// incomplete prepayment books nothing.
TEST_P(ServerFaultsFourWaysTest, AnswersWhatArrivedByteForByte) {
  const RequestCase& c = GetParam();
  for (const Way way : {Way::kWhole, Way::kWholeThenHalfClosed, Way::kTwoPieces,
                        Way::kFirstPieceAlone}) {
    SCOPED_TRACE(static_cast<int>(way));
    const std::unique_ptr<DVM> dvm = makeMachineOne(10);
    ServingMachine served(dvm.get(), 60000);
    ASSERT_TRUE(served.isServing());
    Client client(served.port());
    ASSERT_TRUE(client.isConnected());
    const std::string first = c.text.substr(0, c.split);
    switch (way) {
      case Way::kWhole:
        ASSERT_TRUE(client.send(c.text));
        break;
      case Way::kWholeThenHalfClosed:
        ASSERT_TRUE(client.send(c.text));
        client.endWriting();
        break;
      case Way::kTwoPieces:
        ASSERT_TRUE(client.send(first));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(client.send(c.text.substr(c.split)));
        break;
      case Way::kFirstPieceAlone:
        ASSERT_TRUE(client.send(first));
        break;
    }
    const bool whole = way != Way::kFirstPieceAlone;
    EXPECT_EQ(client.receive(),
              std::optional<std::string>(whole ? c.reply : c.firstReply));
    EXPECT_EQ(client.receive(), std::nullopt) << "closed after the one reply";
    const int booked = whole ? c.booked : 0;
    EXPECT_EQ(dvm->unitsOf("01"), 10 - booked);
    EXPECT_EQ(dvm->heldCodes().size(), booked > 0 ? 1u : 0u);
    EXPECT_EQ(dvm->salesSnapshot().size(), booked > 0 ? 1u : 0u);
  }
}

std::string stockAnswer(const std::string& dst, const std::string& code,
                        int units) {
  return "msg_type:resp_stock;src_id:1;dst_id:" + dst + ";item_code:" + code +
         ";item_num:" + std::to_string(units) + ";coor_x:0;coor_y:0;";
}

INSTANTIATE_TEST_SUITE_P(
    ServerFaults, ServerFaultsFourWaysTest,
    ::testing::Values(
        RequestCase{"StockQuestion", kStockQuestion, 49, kStockAnswer, 0,
                    stockAnswer("M2", "0", 0)},
        RequestCase{"StockQuestionWithoutCount",
                    "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;", 27,
                    stockAnswer("M2", "01", 0), 0, stockAnswer("M", "", 0)},
        RequestCase{"StockQuestionWithoutSource",
                    "msg_type:req_stock;dst_id:0;item_code:01;item_num:3;", 50,
                    stockAnswer("", "01", 3), 0, kErrorReply},
        RequestCase{"NeitherKind", "hello", 3, kErrorReply, 0, kErrorReply},
        RequestCase{"Prepayment", prepaymentFromTwo("aB3dE", 3), 78,
                    prepaymentAnswer(3, true), 3, kErrorReply},
        RequestCase{"PrepaymentWithoutCode",
                    "msg_type:req_prepay;src_id:M2;dst_id:M1;item_code:01;"
                    "item_num:3;",
                    47, prepaymentAnswer(3, false), 0,
                    "msg_type:resp_prepay;src_id:M1;dst_id:M2;item_code:;"
                    "item_num:0;availability:F;"},
        RequestCase{
            "PrepaymentCutInsideItsCount", prepaymentFromTwo("aB3dE", 10), 79,
            prepaymentAnswer(10, true), 10, prepaymentAnswer(1, false)}),
    [](const ::testing::TestParamInfo<RequestCase>& info) {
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

struct SplitRequest {
  const char* name;
  std::string first;
  std::string second;
  std::string reply;
  int colaAfter;
};

void PrintTo(const SplitRequest& split, std::ostream* out) {
  *out << split.name;
}

class ServerFaultsSplitTest
    : public ServerFaultsTest,
      public ::testing::WithParamInterface<SplitRequest> {};

// A request that comes in two pieces a few ms apart is answered as a whole,
// never from its first piece.
TEST_P(ServerFaultsSplitTest, IsReadWhole) {
  const SplitRequest& split = GetParam();
  Client client(port);
  ASSERT_TRUE(client.isConnected());
  ASSERT_TRUE(client.send(split.first));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(client.send(split.second));
  EXPECT_EQ(client.receive(), std::optional<std::string>(split.reply));
  EXPECT_EQ(client.receive(), std::nullopt) << "closed after the one reply";
  EXPECT_EQ(dvm->unitsOf("01"), split.colaAfter);
  EXPECT_EQ(dvm->heldCodes().size(), split.colaAfter == 10 ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ServerFaults, ServerFaultsSplitTest,
    ::testing::Values(
        SplitRequest{"StockInsideTheItemCode",
                     "msg_type:req_stock;src_id:M2;dst_id:0;item_code:0",
                     "1;item_num:3;", kStockAnswer, 10},
        SplitRequest{"PrepaymentInsideTheMarker", "msg_type:req_pr",
                     "epay;src_id:M2;dst_id:M1;cert_code:aB3dE;item_code:01;"
                     "item_num:4;",
                     prepaymentAnswer(4, true), 6},
        SplitRequest{"PrepaymentInsideTheCount",
                     "msg_type:req_prepay;src_id:M2;dst_id:M1;"
                     "cert_code:aB3dE;item_code:01;item_num:1",
                     "0;", prepaymentAnswer(10, true), 0}),
    [](const ::testing::TestParamInfo<SplitRequest>& info) {
      return std::string(info.param.name);
    });

// Four unlisted addresses flood the machine with idle connections, as many
// as it lets them hold; listed machine 3, from its own address, still gets
// every stock answer and prepayment while they stay. The addresses flood one
// after the other, each once the server has taken the one before: the
// first takes its 100, the second the 50 left of the unlisted room, the
// other two get nothing. (Had the server's lanes taken connections of all
// four addresses in turn, each would have ended at its equal share, 37.)
TEST(ServerFaultsFlood, AListedMachineIsServedWhileOthersFlood) {
  constexpr int kFlooders = 4;
  constexpr int kEach = 100;
  ASSERT_GE(raiseOpenFileLimit(), 4 * kFlooders * kEach);
  const std::unique_ptr<DVM> dvm =
      makeMachineOne(10, otherMachines(9000, "127.0.0.3"));
  RequestServerOptions options = servingOptions(60000);
  options.maxConnections = 200;
  options.maxPerAddress = 100;
  ServingMachine served(dvm.get(), options);
  ASSERT_TRUE(served.isServing());

  std::vector<std::unique_ptr<Client>> flood;
  for (int f = 0; f < kFlooders; ++f) {
    const std::string from = "127.0.0." + std::to_string(4 + f);
    for (int i = 0; i < kEach; ++i) {
      flood.push_back(std::make_unique<Client>(served.port(), from.c_str()));
    }
    // Counted once each and only once decided: a connection being refused
    // is in `open` for a moment, before it is counted as refused.
    ASSERT_TRUE(eventually([&] {
      const RequestServerStats stats = served.stats();
      return stats.accepted + stats.refusedUnlisted + stats.refusedPerAddress +
                 stats.refusedLimit ==
             (f + 1) * kEach;
    })) << "the server never took the connections from "
        << from;
  }
  EXPECT_EQ(served.stats().open, 150) << "three quarters for the unlisted";
  EXPECT_EQ(served.stats().refusedUnlisted, 250);
  EXPECT_EQ(served.stats().refusedPerAddress, 0);
  EXPECT_EQ(served.stats().refusedLimit, 0);

  const std::string stockFromThree =
      "msg_type:req_stock;src_id:M3;dst_id:0;item_code:01;item_num:3;";
  for (int i = 0; i < 5; ++i) {
    Client three(served.port(), "127.0.0.3");
    ASSERT_TRUE(three.isConnected());
    ASSERT_TRUE(three.send(stockFromThree));
    EXPECT_EQ(three.receive(),
              std::optional<std::string>(
                  "msg_type:resp_stock;src_id:1;dst_id:M3;item_code:01;"
                  "item_num:3;coor_x:0;coor_y:0;"));
    Client prepaying(served.port(), "127.0.0.3");
    ASSERT_TRUE(prepaying.send(
        "msg_type:req_prepay;src_id:M3;dst_id:M1;cert_code:fL00" +
        std::to_string(i) + ";item_code:01;item_num:1;"));
    EXPECT_EQ(prepaying.receive(),
              std::optional<std::string>(
                  "msg_type:resp_prepay;src_id:M1;dst_id:M3;item_code:01;"
                  "item_num:1;availability:T;"));
  }
  EXPECT_EQ(dvm->heldCodes().size(), 5u);
  EXPECT_GE(served.stats().open, 150) << "the flood was there throughout";
}

// Keeps `count` connections from each of `addresses` open on a thread of
// its own until destroyed, each opened again 20 ms after the server closed
// or refused it: clients that hold every connection they can get.
class Holders {
 public:
  Holders(int port, const std::vector<std::string>& addresses, int count)
      : port_(port) {
    for (const std::string& from : addresses) {
      for (int i = 0; i < count; ++i) held_.push_back(Held{from, nullptr, {}});
    }
    thread_ = std::thread([this] { hold(); });
  }
  ~Holders() {
    stop_ = true;
    thread_.join();
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

 private:
  struct Held {
    std::string from;
    std::unique_ptr<Client> client;
    std::chrono::steady_clock::time_point openAt;
  };
  void hold() {
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      for (Held& held : held_) {
        if (held.client != nullptr && held.client->hasNews()) {
          held.client.reset();
          held.openAt = now + std::chrono::milliseconds(20);
        }
        if (held.client == nullptr && now >= held.openAt) {
          held.client = std::make_unique<Client>(port_, held.from.c_str());
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const int port_;
  std::vector<Held> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Six unlisted addresses and listed machine 3 hold every connection they
// can get, opening each again as soon as the server closes it at its time
// limit, while listed machine 2 asks a stock question in a loop. The limits
// keep the node's proportions (a quarter kept for listed machines, as many
// per address as that quarter): machine 3 may hold only its share of the
// quarter, so machine 2 is answered.
TEST(ServerFaultsFlood, AListedMachineIsServedWhileAnotherAndStrangersHoldAll) {
  constexpr int kStrangers = 6;
  constexpr int kEach = 32;
  constexpr int kQuestions = 200;
  ASSERT_GE(raiseOpenFileLimit(), 4 * (kStrangers + 2) * kEach);
  std::list<OtherDVM> others;
  others.emplace_back(2, Location(3, 4), "127.0.0.2", 9000);
  others.emplace_back(3, Location(5, 6), "127.0.0.3", 9000);
  const std::unique_ptr<DVM> dvm = makeMachineOne(10, std::move(others));
  RequestServerOptions options = servingOptions(1000);
  options.maxConnections = 128;
  options.maxPerAddress = 32;
  ServingMachine served(dvm.get(), options);
  ASSERT_TRUE(served.isServing());

  std::vector<std::string> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    strangers.push_back("127.0.0." + std::to_string(20 + i));
  }
  Holders flood(served.port(), strangers, kEach);
  ASSERT_TRUE(eventually([&] { return served.stats().open >= 96; }))
      << "the strangers filled their three quarters";
  Holders three(served.port(), {"127.0.0.3"}, kEach + 8);
  ASSERT_TRUE(eventually([&] { return served.stats().refusedPerAddress > 0; }))
      << "machine 3 reached what it may hold";

  int answered = 0;
  std::int64_t fullest = 0;
  for (int i = 0; i < kQuestions; ++i) {
    Client two(served.port(), "127.0.0.2");
    if (two.isConnected() && two.send(kStockQuestion) &&
        two.receive() == std::optional<std::string>(kStockAnswer)) {
      ++answered;
    }
    fullest = std::max(fullest, served.stats().open);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(answered, kQuestions * 9 / 10);
  EXPECT_GE(fullest, 96 + 8) << "the strangers and machine 3 held on";
  EXPECT_GT(served.stats().refusedUnlisted, 0);
}

// 200 connections that send nothing and 20 that send a request one byte
// every 100 ms, all open at once, while four clients ask stock questions and
// make prepayments: every good exchange gets its exact answer (so within
// the server's time limit), the idle ones are closed without a reply and
// the trickling ones are answered, at the limit, from the part of the stock
// question that came.
TEST(ServerFaultsCrowd, GoodClientsGetExactAnswersAmongIdleAndTricklingOnes) {
  constexpr int kIdle = 200;
  constexpr int kTrickling = 20;
  constexpr int kGoodClients = 4;
  constexpr int kExchangesEach = 40;
  constexpr int kUnits = 1000;
  ASSERT_GE(raiseOpenFileLimit(), 4 * (kIdle + kTrickling));
  const std::unique_ptr<DVM> dvm = makeMachineOne(kUnits);
  RequestServerOptions options = servingOptions(4000);
  options.maxPerAddress = 1000;
  ServingMachine served(dvm.get(), options);
  ASSERT_TRUE(served.isServing());
  const int port = served.port();

  std::vector<std::unique_ptr<Client>> idle;
  std::vector<std::unique_ptr<Client>> trickling;
  for (int i = 0; i < kIdle + kTrickling; ++i) {
    auto& group = i < kIdle ? idle : trickling;
    group.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(group.back()->isConnected());
  }
  ASSERT_TRUE(
      eventually([&] { return served.stats().open == kIdle + kTrickling; }));

  // One byte every 100 ms to each trickling connection until the server
  // has answered it; the request would take over 6 s to complete.
  const std::string question = kStockQuestion;
  std::vector<std::optional<std::string>> trickled(kTrickling);
  std::thread trickler([&] {
    std::vector<bool> answered(kTrickling, false);
    int left = kTrickling;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::size_t byte = 0;
         left > 0 && std::chrono::steady_clock::now() < deadline; ++byte) {
      for (int i = 0; i < kTrickling; ++i) {
        if (answered[i]) continue;
        if (trickling[i]->hasNews()) {
          trickled[i] = trickling[i]->receive();
          answered[i] = true;
          --left;
        } else if (byte < question.size()) {
          trickling[i]->send(question.substr(byte, 1));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::atomic<int> wrong{0};
  Mutex firstWrongMutex;
  std::string firstWrong;  // guarded by firstWrongMutex
  std::vector<std::thread> good;
  for (int c = 0; c < kGoodClients; ++c) {
    good.emplace_back([&, c] {
      for (int r = 0; r < kExchangesEach; ++r) {
        std::string request = kStockQuestion;
        std::string expected = kStockAnswer;
        if (r % 2 == 1) {
          const std::string code =
              std::string("g") + char('A' + c) + std::to_string(100 + r);
          request = prepaymentFromTwo(code, 1);
          expected = prepaymentAnswer(1, true);
        }
        std::string reply;
        exchangeOnce(port, request, {kClientLimitMs, kClientLimitMs}, &reply);
        if (reply != expected && wrong++ == 0) {
          MutexLock lock(firstWrongMutex);
          firstWrong = request + " -> " + reply;
        }
      }
    });
  }
  for (std::thread& thread : good) thread.join();
  EXPECT_EQ(wrong.load(), 0) << firstWrong;
  EXPECT_GE(served.stats().open, kIdle)
      << "the idle connections were all there while the good ones asked";
  const int prepaid = kGoodClients * kExchangesEach / 2;
  EXPECT_EQ(dvm->unitsOf("01"), kUnits - prepaid);
  EXPECT_EQ(dvm->heldCodes().size(), static_cast<std::size_t>(prepaid));

  for (auto& client : idle) {
    EXPECT_EQ(client->receive(), std::nullopt) << "no reply, only the close";
  }
  trickler.join();
  for (const auto& reply : trickled) {
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->rfind("msg_type:resp_stock;src_id:1;dst_id:M", 0), 0u)
        << *reply;
  }
  EXPECT_TRUE(eventually([&] { return served.stats().open == 0; }));
  const RequestServerStats stats = served.stats();
  EXPECT_EQ(stats.incomplete, kTrickling);
  EXPECT_EQ(stats.empty, kIdle);
  EXPECT_EQ(stats.answered, kGoodClients * kExchangesEach);
}

// A prepayment whose booking waits behind a held write: when its asker
// resets the connection meanwhile (as an asker that gave up does), nothing
// is booked and the units come back; when the asker half-closes or simply
// stays, it is booked and answered T. The server's time limit is far off,
// so only the asker's way of leaving tells them apart.
TEST(ServerFaultsAskerGone, APrepaymentIsNotBookedOnceItsAskerHasReset) {
  enum class Leaves { kResets, kHalfCloses, kStays };
  for (const Leaves leaves :
       {Leaves::kResets, Leaves::kHalfCloses, Leaves::kStays}) {
    SCOPED_TRACE(static_cast<int>(leaves));
    WriteGate gate;
    const Item cola("01", "콜라", 1500);
    const Item cider("02", "사이다", 1400);
    DVM dvm(1, Location(1, 2), {{cola, 10}, {cider, 10}}, {cola, cider}, {},
            otherMachines(),
            MachineLinks{nullptr, tcpPeerLink(), nullptr,
                         [&gate](double) { gate.onWrite(); }});
    ServingMachine served(&dvm, 10000);
    ASSERT_TRUE(served.isServing());

    gate.hold();
    std::thread holder([&dvm] { dvm.restock("02", 1, false); });
    ASSERT_TRUE(gate.waitEntered());
    Client asker(served.port());
    ASSERT_TRUE(asker.isConnected());
    ASSERT_TRUE(asker.send(prepaymentFromTwo("aB3dE", 3)));
    const bool queued = eventually([&dvm] { return dvm.unitsOf("01") == 7; });
    if (leaves == Leaves::kResets) {
      asker.resetOnClose();
      asker.close();
    } else if (leaves == Leaves::kHalfCloses) {
      asker.endWriting();
    }
    gate.release();
    holder.join();
    ASSERT_TRUE(queued) << "the prepayment never reached the machine";

    if (leaves == Leaves::kResets) {
      EXPECT_TRUE(eventually([&dvm] { return dvm.unitsOf("01") == 10; }))
          << "the units of a booking nobody waits for came back";
      EXPECT_TRUE(dvm.heldCodes().empty());
      EXPECT_TRUE(dvm.salesSnapshot().empty());
    } else {
      EXPECT_EQ(asker.receive(),
                std::optional<std::string>(prepaymentAnswer(3, true)));
      EXPECT_EQ(dvm.unitsOf("01"), 7);
      ASSERT_EQ(dvm.heldCodes().size(), 1u);
      EXPECT_EQ(dvm.heldCodes()[0].code, "aB3dE");
      EXPECT_EQ(dvm.salesSnapshot().size(), 1u);
    }
  }
}

// Keeps the events it is told of. Any thread.
class KeptEvents : public EventListener {
 public:
  void onEvent(const Event& event) override {
    MutexLock lock(mutex_);
    events_.push_back(event);
  }
  std::vector<Event> releases() const {
    MutexLock lock(mutex_);
    std::vector<Event> kept;
    for (const Event& event : events_) {
      if (event.kind == EventKind::kRelease) kept.push_back(event);
    }
    return kept;
  }

 private:
  mutable Mutex mutex_;
  std::vector<Event> events_ GUARDED_BY(mutex_);
};

// The asker resets after the booking is written but before its T is sent:
// the T cannot be delivered, so the booking is released at once, with the
// reason "undelivered", and its units are free again.
TEST(ServerFaultsAskerGone, AnUndeliveredTIsUndone) {
  WriteGate gate;
  KeptEvents events;
  const Item cola("01", "콜라", 1500);
  DVM dvm(1, Location(1, 2), {{cola, 10}}, {cola}, {}, otherMachines(),
          MachineLinks{nullptr, tcpPeerLink(), &events,
                       [&gate](double) { gate.onWrite(); }});
  ServingMachine served(&dvm, 10000);
  ASSERT_TRUE(served.isServing());

  gate.hold();
  Client asker(served.port());
  ASSERT_TRUE(asker.isConnected());
  ASSERT_TRUE(asker.send(prepaymentFromTwo("aB3dE", 3)));
  ASSERT_TRUE(gate.waitEntered()) << "the booking was never written";
  asker.resetOnClose();
  asker.close();
  gate.release();

  EXPECT_TRUE(eventually([&] { return served.stats().askerGone == 1; }));
  EXPECT_TRUE(eventually([&dvm] { return dvm.unitsOf("01") == 10; }));
  EXPECT_TRUE(dvm.heldCodes().empty());
  // The event is told once the release is written.
  EXPECT_TRUE(eventually([&] { return events.releases().size() == 1; }));
  const std::vector<Event> releases = events.releases();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].code, "aB3dE");
  EXPECT_EQ(releases[0].units, 3);
  EXPECT_EQ(releases[0].released, ReleaseReason::kUndelivered);
  EXPECT_EQ(releases[0].detail, "undelivered");
}

}  // namespace

#include "net/request_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/dvm.h"
#include "domain/mutex.h"
#include "net/request_handler.h"
#include "net/socket.h"
#include "net/tcp_peer_link.h"
#include "net/wire.h"
#include "tests/fake_peer.h"
#include "tests/helpers.h"
#include "tests/test_loop.h"
#include "tests/test_socket.h"
#include "tests/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous bound on every wait of a test client or helper.
constexpr int kClientLimitMs = 10000;
// A server time limit no test waits out.
constexpr int kLongLimitMs = 60000;

// Complete as it stands: 62 bytes, asking for three units of item 01. Tests send it whole, in two
// halves or byte by byte, and compare the echoed text with it.
const char kStockQuestion[] =
    "msg_type:req_stock;src_id:M2;dst_id:0;item_code:01;item_num:3;";
// A whole prepayment, which EchoHandler leaves to a worker. The code aB3dE is also searched for by
// the gate in the BlockingAnswers test, so the two must stay in step.
const char kPrepayment[] =
    "msg_type:req_prepay;src_id:M2;dst_id:M1;cert_code:aB3dE;item_code:01;"
    "item_num:2;";

// A blocking IPv4 client of 127.0.0.1; every wait bounded by
// kClientLimitMs. Closes on destruction.
class Client {
 public:
  // Connects from `from` (a loopback address) when given.
  explicit Client(int port, const char* from = nullptr) {
    // A failure here or in bind leaves connected_ false instead of throwing; the destructor still
    // closes whatever descriptor was obtained.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (from) {
      sockaddr_in source = address(from, 0);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof(source))) {
        return;
      }
    }
    sockaddr_in target = address("127.0.0.1", port);
    // Success means that the kernel finished the handshake, perhaps while the connection still
    // waits in the listen queue. Tests that need the server to have taken it in wait on its
    // accepted or open count as well.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&target),
                           sizeof(target)) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view text) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test process. A partial send is not continued but counts as failure.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
  }
  // Ends the client's sending side while it can still read, so the server sees the end of the
  // request and its reply can still arrive.
  void endWriting() { ::shutdown(fd_, SHUT_WR); }

  // Everything the server sends until it closes; `closed` tells whether it
  // closed within the bound.
  std::string readUntilClosed(bool* closed) {
    std::string text;
    *closed = false;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(kClientLimitMs);
    // Polling in slices of 50 ms lets the loop look at the overall deadline again, so a server
    // that keeps the connection open without sending cannot hang the test.
    while (Clock::now() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      char buffer[2048];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      // Zero is an orderly end and a negative result an error such as a reset; both count as
      // closed. Callers that care how much arrived compare the returned text too.
      if (n <= 0) {
        *closed = true;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  // The next close sends a reset instead of an orderly end.
  void resetOnClose() {
    // Lingering switched on with a time of zero makes close drop the connection with a reset. The
    // server can then tell a vanished peer from one that has merely finished sending.
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number makes a second close harmless. The destructor calls close again after
    // an explicit one, and by then another thread of this process may have been given the same
    // number.
    fd_ = -1;
  }

 private:
  static sockaddr_in address(const char* ip, int port) {
    sockaddr_in result;
    // Clears the padding as well as the fields that are not set below.
    std::memset(&result, 0, sizeof(result));
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &result.sin_addr);
    return result;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// Waits, bounded, until `condition` holds; returns whether it did.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(kClientLimitMs);
  // The condition is tested before the clock, so one that already holds returns at once, and one
  // that comes true during the last sleep still counts.
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Answers stock questions, anything not a prepayment and incomplete
// requests at once with "now:" and the text, whole prepayments later with
// "later:" and the text; records every call. `gate`, when set, runs first
// in answerLater, on a thread of its own (joined by joinLater, before the
// server goes), `nowGate` first in answerNow.
class EchoHandler : public RequestServerHandler {
 public:
  RequestShape examine(std::string_view text) const override {
    RequestShape shape;
    shape.kind = wire::requestKind(text);
    shape.complete = wire::isCompleteRequest(text, shape.kind);
    return shape;
  }
  std::optional<std::string> answerNow(
      const IncomingRequest& request) override {
    if (request.complete() &&
        request.kind() == wire::RequestKind::kPrepaymentRequest) {
      return std::nullopt;
    }
    if (nowGate) nowGate(request);
    record(request);
    return "now:" + std::string(request.text());
  }
  bool isListed(const std::string& peerIp) const override {
    return listed && listed(peerIp);
  }
  void answerLater(const IncomingRequest& request, Reply reply) override {
    const auto answer = [this, &request, reply = std::move(reply)] {
      if (gate) gate(request);
      record(request);
      reply("later:" + std::string(request.text()));
    };
    if (!gate) {
      answer();
      return;
    }
    MutexLock lock(mutex_);
    later_.emplace_back(answer);
  }
  ~EchoHandler() override { joinLater(); }
  void joinLater() {
    std::vector<std::thread> threads;
    {
      MutexLock lock(mutex_);
      threads.swap(later_);
    }
    for (std::thread& thread : threads) thread.join();
  }

  // Returns a copy taken under the lock, so a test can compare it while server threads go on
  // recording.
  std::vector<std::string> calls() const {
    MutexLock lock(mutex_);
    return calls_;
  }

  // These hooks are read without the lock from server threads, so a test sets them before it
  // constructs its Served and leaves them alone afterwards.
  std::function<void(const IncomingRequest&)> gate;
  std::function<void(const IncomingRequest&)> nowGate;
  std::function<bool(const std::string&)> listed;

 private:
  // Called from I/O threads through answerNow and from workers through answerBlocking, hence the
  // lock.
  void record(const IncomingRequest& request) {
    MutexLock lock(mutex_);
    calls_.emplace_back(request.text());
    peers_.push_back(request.peerIp());
  }

  mutable Mutex mutex_;
  std::vector<std::string> calls_ GUARDED_BY(mutex_);
  std::vector<std::string> peers_ GUARDED_BY(mutex_);
  std::vector<std::thread> later_ GUARDED_BY(mutex_);
};

// Counts what the server tells it.
class CountingObserver : public RequestServerObserver {
 public:
  void onConnectionOpened() override { ++opened; }
  void onConnectionRefused(RefusalReason reason) override {
    // The enum's value is the index, here and for outcomes below. A new reason or outcome with a
    // value beyond the array needs a longer array.
    ++refused[static_cast<int>(reason)];
  }
  void onConnectionClosed(RequestOutcome outcome, std::string_view) override {
    ++closed[static_cast<int>(outcome)];
  }
  void onAcceptFailed(const std::string& reason) override {
    // A vector, unlike the atomic counters, needs the lock; a test reading it takes the same
    // mutex.
    MutexLock lock(mutex);
    acceptFailures.push_back(reason);
  }
  Mutex mutex;
  std::vector<std::string> acceptFailures GUARDED_BY(mutex);
  std::atomic<int> opened{0};
  std::atomic<int> refused[3] = {};
  std::atomic<int> closed[5] = {};
};

// A RequestServer on 127.0.0.1 and an ephemeral port, served on a thread
// from construction until destruction (stopNow, then join).
class Served {
 public:
  // Opens in the constructor, so the port is known and connections can queue before the new thread
  // reaches serve(). If opening fails no thread starts, and serving() tells the test.
  Served(RequestServerOptions options, RequestServerHandler& handler,
         RequestServerObserver* observer = nullptr)
      : server(withLoopback(std::move(options)), handler, observer) {
    if (server.open()) {
      thread = std::thread([this] {
        server.serve();
        // Set after serve() has come back, so a test can tell a server that is still finishing
        // exchanges from one that has ended. serving() cannot show this, as a thread stays
        // joinable until joined.
        returned = true;
      });
    }
  }
  ~Served() {
    // The stop has to come before the join, which would otherwise wait for a loop that nobody
    // ends. Stopping at once also frees tests that leave idle connections behind under a limit of
    // a minute.
    server.stopNow();
    if (thread.joinable()) thread.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  bool serving() const { return thread.joinable(); }
  int port() const { return server.port(); }

  RequestServer server;
  std::atomic<bool> returned{false};
  std::thread thread;

 private:
  static RequestServerOptions withLoopback(RequestServerOptions options) {
    options.listenAddress = "127.0.0.1";
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
    // port() gives the number picked.
    options.port = 0;
    return options;
  }
};

RequestServerOptions optionsWith(int timeoutMs, int ioThreads = 2) {
  RequestServerOptions options;
  options.timeoutMs = timeoutMs;
  options.ioThreads = ioThreads;
  options.blocking = &testServerLoop();
  return options;
}

// One connection's script and what must come of it. When `calls` is not empty the test derives the
// expected reply from its first entry, so `reply` counts just for connections that get no call.
struct ReadCase {
  const char* name;
  std::vector<std::string> pieces;  // sent 20 ms apart
  bool endWriting;                  // then shuts its sending side
  const char* reply;                // what the server sends before closing
  std::vector<std::string> calls;   // what the handler was asked
};

TEST(RequestServer, ReadsEachRequestUntilItEnds) {
  const std::string piece1 = "msg_type:req_stock;src_id:M2;";
  const std::string piece2 = "dst_id:0;item_code:01;it";
  const std::string piece3 = "em_num:3;";
  const std::string big(1500, 'A');
  const std::string now = "now:";
  const std::vector<ReadCase> cases = {
      {"complete, answered on the I/O thread",
       {kStockQuestion},
       false,
       "",
       {kStockQuestion}},
      {"answered later", {kPrepayment}, false, "", {kPrepayment}},
      {"in pieces",
       {piece1, piece2, piece3},
       false,
       "",
       {piece1 + piece2 + piece3}},
      {"closed after a part", {piece1}, true, "", {piece1}},
      {"cut at a zero byte",
       {std::string("msg_type:req\0;x;", 16)},
       false,
       "",
       {"msg_type:req"}},
      {"cut at the size limit", {big}, false, "", {big.substr(0, 1024)}},
      {"incomplete, then quiet",
       {piece1 + piece2},
       false,
       "",
       {piece1 + piece2}},
      {"nothing, then closed", {}, true, "", {}},
      {"nothing until the time limit", {}, false, "", {}},
  };
  EchoHandler handler;
  CountingObserver observer;
  Served served(optionsWith(300), handler, &observer);
  ASSERT_TRUE(served.serving());
  std::size_t callsBefore = 0;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(served.port());
    ASSERT_TRUE(client.connected());
    for (const std::string& piece : c.pieces) {
      if (&piece != &c.pieces.front()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(client.send(piece));
    }
    if (c.endWriting) client.endWriting();
    bool closed = false;
    const std::string reply = client.readUntilClosed(&closed);
    EXPECT_TRUE(closed);
    std::string expected = c.reply;
    if (!c.calls.empty()) {
      expected = (c.calls[0] == kPrepayment ? "later:" : "now:") + c.calls[0];
    }
    EXPECT_EQ(reply, expected);
    const std::vector<std::string> calls = handler.calls();
    EXPECT_EQ(
        std::vector<std::string>(calls.begin() + callsBefore, calls.end()),
        c.calls);
    callsBefore = calls.size();
  }
  ASSERT_TRUE(eventually([&] { return served.server.stats().open == 0; }));
  const RequestServerStats stats = served.server.stats();
  EXPECT_EQ(stats.accepted, 9);
  EXPECT_EQ(stats.answered, 3);
  EXPECT_EQ(stats.incomplete, 4) << "answered as they stood";
  EXPECT_EQ(stats.empty, 2);
  EXPECT_EQ(stats.undelivered, 0);
  EXPECT_EQ(observer.opened, 9);
  EXPECT_EQ(observer.closed[static_cast<int>(RequestOutcome::kAnswered)], 3);
  EXPECT_EQ(observer.closed[static_cast<int>(RequestOutcome::kIncomplete)], 4);
  EXPECT_EQ(observer.closed[static_cast<int>(RequestOutcome::kEmpty)], 2);
}

// The time limit is far off, so a connection closed within the client's
// bound was refused, not timed out.
TEST(RequestServer, RefusesOverTheLimitsAtOnce) {
  RequestServerOptions options = optionsWith(kLongLimitMs);
  options.maxConnections = 3;
  options.maxPerAddress = 2;
  EchoHandler handler;
  // Listing every address keeps the share for unlisted ones out of play, so a refusal can come
  // just from the two limits under test.
  handler.listed = [](const std::string&) { return true; };
  CountingObserver observer;
  Served served(options, handler, &observer);
  ASSERT_TRUE(served.serving());
  // Refused connections are not part of the accepted count, so it tells how many were let in.
  const auto acceptedCount = [&](int n) {
    return eventually([&] { return served.server.stats().accepted == n; });
  };

  Client first(served.port()), second(served.port());
  ASSERT_TRUE(first.connected() && second.connected());
  // Both must be in before the third one comes, or the address would not yet be at its limit of
  // two.
  ASSERT_TRUE(acceptedCount(2));
  bool closed = false;
  Client thirdFromThere(served.port());
  EXPECT_EQ(thirdFromThere.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);

  Client fromTwo(served.port(), "127.0.0.2");
  ASSERT_TRUE(fromTwo.connected());
  ASSERT_TRUE(acceptedCount(3));
  Client fromThree(served.port(), "127.0.0.3");
  EXPECT_EQ(fromThree.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);

  const RequestServerStats stats = served.server.stats();
  EXPECT_EQ(stats.open, 3);
  EXPECT_EQ(stats.refusedPerAddress, 1);
  EXPECT_EQ(stats.refusedLimit, 1);
  EXPECT_EQ(observer.refused[static_cast<int>(RefusalReason::kPerAddress)], 1);
  EXPECT_EQ(observer.refused[static_cast<int>(RefusalReason::kLimit)], 1);

  // Room again once one has gone.
  first.close();
  // The server learns of the close a moment later. Without this wait the next client could arrive
  // while all three places still count as taken and be refused.
  ASSERT_TRUE(eventually([&] { return served.server.stats().open == 2; }));
  Client again(served.port());
  ASSERT_TRUE(again.send(kStockQuestion));
  EXPECT_EQ(again.readUntilClosed(&closed),
            std::string("now:") + kStockQuestion);
  // The refused clients and those that sent nothing never reached the handler; the one call is the
  // question just answered.
  EXPECT_TRUE(handler.calls().size() == 1);
}

// Unlisted addresses share what the listed machines leave: four of eight
// connections here, an equal share each once half of those are taken. The
// listed machines' four are shared too: one listed address alone may hold
// two, leaving a share for a second, which gets in while both rooms are
// otherwise full.
TEST(RequestServer, KeepsRoomForListedMachines) {
  RequestServerOptions options = optionsWith(kLongLimitMs);
  options.maxConnections = 8;
  options.maxPerAddress = 8;
  options.maxUnlisted = 4;
  EchoHandler handler;
  handler.listed = [](const std::string& ip) {
    return ip == "127.0.0.2" || ip == "127.0.0.5";
  };
  CountingObserver observer;
  Served served(options, handler, &observer);
  ASSERT_TRUE(served.serving());
  const auto openCount = [&](int n) {
    return eventually([&] { return served.server.stats().open == n; });
  };
  const auto refusedAtOnce = [&](const char* from) {
    Client client(served.port(), from);
    bool closed = false;
    return client.readUntilClosed(&closed).empty() && closed;
  };
  const auto answered = [&](const char* from) {
    Client asking(served.port(), from);
    bool closed = false;
    return asking.send(kStockQuestion) &&
           asking.readUntilClosed(&closed) ==
               std::string("now:") + kStockQuestion;
  };

  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(std::make_unique<Client>(served.port(), "127.0.0.3"));
    ASSERT_TRUE(flood.back()->connected());
  }
  ASSERT_TRUE(openCount(4));
  EXPECT_TRUE(refusedAtOnce("127.0.0.3"));
  EXPECT_TRUE(refusedAtOnce("127.0.0.4"));
  EXPECT_EQ(served.server.stats().refusedUnlisted, 2);

  std::vector<std::unique_ptr<Client>> listed;
  for (int i = 0; i < 2; ++i) {
    listed.push_back(std::make_unique<Client>(served.port(), "127.0.0.2"));
    ASSERT_TRUE(listed.back()->connected());
  }
  ASSERT_TRUE(openCount(6));
  EXPECT_TRUE(refusedAtOnce("127.0.0.2"));
  EXPECT_EQ(observer.refused[static_cast<int>(RefusalReason::kPerAddress)], 1);
  EXPECT_TRUE(answered("127.0.0.5"));
  // One of 127.0.0.2's leaves: it may take it again, as it holds less than
  // its share.
  listed.pop_back();
  ASSERT_TRUE(openCount(5));
  EXPECT_TRUE(answered("127.0.0.2"));
  ASSERT_TRUE(openCount(5));

  // Two of the flood's leave: 127.0.0.3 holds its share of two, so it is
  // refused while 127.0.0.4 gets the two that are free.
  flood.resize(2);
  ASSERT_TRUE(openCount(3));
  Client fourFirst(served.port(), "127.0.0.4");
  ASSERT_TRUE(openCount(4));
  EXPECT_TRUE(refusedAtOnce("127.0.0.3"));
  Client fourSecond(served.port(), "127.0.0.4");
  ASSERT_TRUE(openCount(5));
  EXPECT_TRUE(refusedAtOnce("127.0.0.4"));
  EXPECT_EQ(served.server.stats().refusedUnlisted, 4);
}

// A later answer's view of the asking connection: open while it is,
// closed once the peer reset it or the time limit passed; a reply to a
// reset peer fails quietly (no signal).
TEST(RequestServer, LaterAnswersSeeWhetherThePeerIsStillThere) {
  struct Gate {
    Mutex mutex;
    CondVar changed;
    bool open GUARDED_BY(mutex) = false;
    std::vector<bool> seen GUARDED_BY(mutex);
  } gate;
  EchoHandler handler;
  handler.gate = [&gate](const IncomingRequest& request) {
    {
      MutexLock lock(gate.mutex);
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(kClientLimitMs);
      while (!gate.open && gate.changed.waitUntil(gate.mutex, deadline)) {
      }
      gate.open = false;
    }
    // A close takes a moment to be seen; wait for it, bounded.
    bool stillOpen = request.peerStillOpen();
    const auto until = Clock::now() + std::chrono::milliseconds(2000);
    while (stillOpen && request.text().find("aB3dE") == std::string::npos &&
           Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stillOpen = request.peerStillOpen();
    }
    MutexLock lock(gate.mutex);
    gate.seen.push_back(stillOpen);
  };
  const auto letThrough = [&gate] {
    MutexLock lock(gate.mutex);
    gate.open = true;
    gate.changed.notifyAll();
  };
  Served served(optionsWith(800), handler);
  ASSERT_TRUE(served.serving());
  bool closed = false;

  // Still there: the code aB3dE stops the waiting at once.
  Client staying(served.port());
  ASSERT_TRUE(staying.send(kPrepayment));
  letThrough();
  EXPECT_EQ(staying.readUntilClosed(&closed),
            std::string("later:") + kPrepayment);

  // Reset while the answer is made.
  const std::string other =
      "msg_type:req_prepay;src_id:M2;dst_id:M1;cert_code:zZ9yY;item_code:01;"
      "item_num:1;";
  Client leaving(served.port());
  ASSERT_TRUE(leaving.send(other));
  ASSERT_TRUE(eventually([&] { return served.server.stats().accepted == 2; }));
  leaving.resetOnClose();
  leaving.close();
  letThrough();
  ASSERT_TRUE(eventually([&] { return served.server.stats().open == 0; }));

  // The time limit passes while the answer is made.
  Client waiting(served.port());
  ASSERT_TRUE(waiting.send(other));
  EXPECT_EQ(waiting.readUntilClosed(&closed), "");
  EXPECT_TRUE(closed);
  letThrough();
  ASSERT_TRUE(eventually([&] { return served.server.stats().open == 0; }));

  handler.joinLater();
  MutexLock lock(gate.mutex);
  EXPECT_EQ(gate.seen, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(served.server.stats().answered, 1);
  EXPECT_EQ(served.server.stats().askerGone, 1);
  EXPECT_EQ(served.server.stats().undelivered, 1);
}

// A stock question whose asker resets before the reply goes out (a search
// that gave it up) ends as asker-gone, not as undelivered or answered.
TEST(RequestServer, AStockQuestionGivenUpByItsAskerIsAskerGone) {
  EchoHandler handler;
  handler.nowGate = [](const IncomingRequest& request) {
    const auto until = Clock::now() + std::chrono::milliseconds(kClientLimitMs);
    // Holds the reply back until the reset has been noticed, which makes the order certain: first
    // the asker goes, then the reply is due. The far-off time limit cannot be what closed the
    // connection.
    while (request.peerStillOpen() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  CountingObserver observer;
  Served served(optionsWith(kLongLimitMs), handler, &observer);
  ASSERT_TRUE(served.serving());
  Client asker(served.port());
  ASSERT_TRUE(asker.send(kStockQuestion));
  ASSERT_TRUE(eventually([&] { return served.server.stats().accepted == 1; }));
  asker.resetOnClose();
  asker.close();
  ASSERT_TRUE(eventually([&] { return served.server.stats().open == 0; }));
  const RequestServerStats stats = served.server.stats();
  EXPECT_EQ(stats.askerGone, 1);
  EXPECT_EQ(stats.undelivered, 0);
  EXPECT_EQ(stats.answered, 0);
  EXPECT_EQ(observer.closed[static_cast<int>(RequestOutcome::kAskerGone)], 1);
}

// Many connections that send nothing or one byte now and then hold no
// other client back: the good ones are answered while the idle ones are
// still open, and the trickling ones are answered once complete.
TEST(RequestServer, ServesGoodClientsAmongIdleAndTricklingOnes) {
  constexpr int kIdle = 300;
  constexpr int kTrickling = 30;
  constexpr int kGood = 50;
  RequestServerOptions options = optionsWith(kLongLimitMs);
  options.maxPerAddress = 1000;
  EchoHandler handler;
  Served served(options, handler);
  ASSERT_TRUE(served.serving());

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>(served.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::vector<std::unique_ptr<Client>> trickling;
  for (int i = 0; i < kTrickling; ++i) {
    trickling.push_back(std::make_unique<Client>(served.port()));
    ASSERT_TRUE(trickling.back()->connected());
  }
  const std::string question = kStockQuestion;
  std::thread trickler([&] {
    for (std::size_t byte = 0; byte < question.size(); ++byte) {
      for (auto& client : trickling) client->send(question.substr(byte, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int i = 0; i < kGood; ++i) {
    Client good(served.port());
    ASSERT_TRUE(good.send(kPrepayment));
    bool closed = false;
    EXPECT_EQ(good.readUntilClosed(&closed),
              std::string("later:") + kPrepayment);
  }
  trickler.join();
  for (auto& client : trickling) {
    bool closed = false;
    EXPECT_EQ(client->readUntilClosed(&closed), "now:" + question);
  }
  // A client sees its connection closed just before the server counts it.
  EXPECT_TRUE(eventually(
      [&] { return served.server.stats().answered == kGood + kTrickling; }));
  EXPECT_EQ(served.server.stats().open, kIdle);
}

TEST(RequestServer, OpenFailsWithTheReason) {
  EchoHandler handler;
  RequestServerOptions taken = optionsWith(300);
  taken.listenAddress = "127.0.0.1";
  taken.port = 0;
  RequestServer holder(taken, handler);
  // Opening alone takes the port; this server is never served. The cases below need it open first,
  // as they read the port the kernel chose.
  ASSERT_TRUE(holder.open());
  struct Case {
    const char* address;
    int port;
    const char* reason;
  };
  // The second address covers all interfaces and so overlaps the holder's on the same port. For
  // text that is no address the wording of the reason is left open; it just must not be empty.
  const Case cases[] = {
      {"127.0.0.1", holder.port(), "Address already in use"},
      {"0.0.0.0", holder.port(), "Address already in use"},
      {"not an address", 0, nullptr},
  };
  for (const Case& c : cases) {
    RequestServerOptions options = optionsWith(300);
    options.listenAddress = c.address;
    options.port = c.port;
    RequestServer server(options, handler);
    // Fresh for each case, so the text compared is what this one attempt printed: the bare line,
    // with the reason available through failure().
    CerrCapture err;
    EXPECT_FALSE(server.open()) << c.address;
    EXPECT_EQ(err.text(), "Bind failed\n") << c.address;
    if (c.reason) {
      EXPECT_EQ(server.failure(), c.reason);
    } else {
      EXPECT_FALSE(server.failure().empty());
    }
    server.serve();  // not open: returns at once
  }
}

TEST(RequestServer, StopFinishesExchangesInFlightAndStopNowClosesThem) {
  EchoHandler handler;
  bool closed = false;
  {
    // The first half of the request stays unanswered however long the stop
    // takes to be seen: no quiet time runs out before the second half.
    RequestServerOptions options = optionsWith(kLongLimitMs);
    options.quietMs = kLongLimitMs;
    Served served(options, handler);
    ASSERT_TRUE(served.serving());
    Client inFlight(served.port());
    ASSERT_TRUE(inFlight.send("msg_type:req_stock;src_id:M2;"));
    ASSERT_TRUE(
        eventually([&] { return served.server.stats().accepted == 1; }));
    // The request is half sent here, so the stop has an exchange to wait for.
    served.server.stop();
    // New connections are refused once the stop has taken effect.
    EXPECT_TRUE(eventually([&] {
      Client late(served.port());
      return !late.connected();
    }));
    // New clients are already turned away, yet serve() has not come back, because the half-sent
    // request still counts as in flight.
    EXPECT_FALSE(served.returned);
    // The two halves joined are exactly kStockQuestion, so the echo below shows that nothing was
    // lost across the stop.
    ASSERT_TRUE(inFlight.send("dst_id:0;item_code:01;item_num:3;"));
    EXPECT_EQ(inFlight.readUntilClosed(&closed),
              std::string("now:") + kStockQuestion);
    EXPECT_TRUE(eventually([&] { return served.returned.load(); }));
  }
  {
    Served served(optionsWith(kLongLimitMs), handler);
    ASSERT_TRUE(served.serving());
    Client idle(served.port());
    ASSERT_TRUE(
        eventually([&] { return served.server.stats().accepted == 1; }));
    // Unlike stop(), this does not wait for the idle client, which would otherwise keep its
    // connection for up to a minute.
    served.server.stopNow();
    EXPECT_EQ(idle.readUntilClosed(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(eventually([&] { return served.returned.load(); }));
  }
}

// Keeps the reply of each prepayment, to be called and let go by the test.
class KeptReplyHandler : public EchoHandler {
 public:
  void answerLater(const IncomingRequest& request, Reply reply) override {
    MutexLock lock(mutex);
    text = std::string(request.text());
    kept = std::move(reply);
  }
  Mutex mutex;
  std::string text GUARDED_BY(mutex);
  Reply kept GUARDED_BY(mutex);
};

// A reply called on one thread may be let go on another after the server
// has gone, as the state file's commit thread does with a batch: it must
// hold nothing of the server then (AddressSanitizer sees a connection freed
// after its loop otherwise).
TEST(RequestServer, AReplyLetGoAfterTheServerHasGoneHoldsNothingOfIt) {
  KeptReplyHandler handler;
  RequestServerHandler::Reply reply;
  {
    Served served(optionsWith(kLongLimitMs), handler);
    ASSERT_TRUE(served.serving());
    Client client(served.port());
    ASSERT_TRUE(client.send(kPrepayment));
    ASSERT_TRUE(eventually([&] {
      MutexLock lock(handler.mutex);
      return static_cast<bool>(handler.kept);
    }));
    {
      MutexLock lock(handler.mutex);
      reply = std::move(handler.kept);
    }
    std::thread([&reply] { reply("later"); }).join();
    bool closed = false;
    EXPECT_EQ(client.readUntilClosed(&closed), "later");
  }
  reply = nullptr;
}

TEST(RequestServer, TicksOnItsLoopWhileServing) {
  // Atomic because the callback runs on the server's thread, and declared ahead of the server
  // because the callback holds a reference to it.
  std::atomic<int> ticks{0};
  RequestServerOptions options = optionsWith(300);
  options.tickMs = 5;
  options.onTick = [&ticks] { ++ticks; };
  EchoHandler handler;
  Served served(options, handler);
  ASSERT_TRUE(served.serving());
  // Three ticks rather than one show that the timer repeats.
  EXPECT_TRUE(eventually([&] { return ticks >= 3; }));
}

// With no descriptor left, accepting fails; the server backs off, says so
// once on standard error, and serves again once descriptors are free.
TEST(RequestServer, AcceptFailuresBackOffAndAreReportedOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own checks need free descriptors";
#endif
  rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  EchoHandler handler;
  CountingObserver observer;
  CerrCapture err;
  std::int64_t failures = 0;
  std::int64_t failingSeconds = 0;
  {
    Served served(optionsWith(kLongLimitMs, 1), handler, &observer);
    ASSERT_TRUE(served.serving());
    {
      // Once a prepayment is answered, every thread of the server is
      // running.
      Client first(served.port());
      ASSERT_TRUE(first.send(kPrepayment));
      bool closed = false;
      ASSERT_EQ(first.readUntilClosed(&closed),
                std::string("later:") + kPrepayment);
    }
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    sockaddr_in target;
    std::memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(served.port()));
    inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    for (int fd : fillers) {
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
    }
    const auto failingSince = Clock::now();
    EXPECT_TRUE(
        eventually([&] { return served.server.stats().acceptFailures >= 3; }));
    for (int fd : fillers) ::close(fd);
    failingSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                         Clock::now() - failingSince)
                         .count();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    Client good(served.port());
    ASSERT_TRUE(good.send(kStockQuestion));
    bool closed = false;
    EXPECT_EQ(good.readUntilClosed(&closed),
              std::string("now:") + kStockQuestion);
    failures = served.server.stats().acceptFailures;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  const std::string text = err.text();
  // Failures came at 10, 20, 40 ms... apart: far more than one a second,
  // yet reported once a second at most, each as the bare line, with the
  // reason told to the observer.
  std::int64_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(text, [&] {
    std::string same;
    for (std::int64_t i = 0; i < lines; ++i) same += "Accept failed\n";
    return same;
  }());
  EXPECT_GE(lines, 1);
  EXPECT_GE(failures, 3);
  EXPECT_LE(lines, 1 + failingSeconds) << text;
  MutexLock lock(observer.mutex);
  EXPECT_EQ(observer.acceptFailures,
            std::vector<std::string>(static_cast<std::size_t>(lines),
                                     "Too many open files"));
}

RequestServerOptions loopbackOptions(int port, int timeoutMs) {
  RequestServerOptions options;
  options.listenAddress = "127.0.0.1";
  options.port = port;
  options.timeoutMs = timeoutMs;
  return options;
}

// Machine 1's request server on 127.0.0.1 with the node's own request
// handling, served on a thread of its own from start() until destruction.
class ServedMachine {
 public:
  // The default port 0 takes a free one; a test passes a number to come back to a port used
  // before.
  ServedMachine(DVM* dvm, int readTimeoutMs, int port = 0)
      : requests(dvm, Location(0, 0)),
        server(loopbackOptions(port, readTimeoutMs), requests) {}
  ~ServedMachine() {
    // The gentle stop lets an exchange in flight finish before the join. If start() failed or was
    // not called there is no thread to join.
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
  // Declared before the server, which is built with a reference to it; members are destroyed in
  // reverse order, so the server goes first.
  PeerRequestHandler requests;
  RequestServer server;
  std::thread thread;
};

// One request and its reply on a fresh connection, closed by the server
// first; false when no reply came or more followed it.
bool exchange(int port, const std::string& request, std::string* reply) {
  return exchangeOnce(port, request,
                      {2000, 3000, ReplyRead::kOneReadThenClosed}, reply);
}

// Machine 1's reply to kStockQuestion while it has at least three units of item 01. The zero
// coordinates match the Location(0, 0) that ServedMachine passes in.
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
  // False with empty text: the connection ended without a reply, although the client could still
  // have read one.
  EXPECT_FALSE(receiveOnce(quiet, 3000, &nothing));
  EXPECT_EQ(nothing, "");
  closeSocket(quiet);

  int gone = -1;
  ASSERT_EQ(connectTo("127.0.0.1", machine.port(), 2000, &gone),
            ConnectStatus::kConnected);
  closeSocket(gone);

  // Neither the silent client nor the one that left at once may have stopped the server.
  std::string reply;
  ASSERT_TRUE(exchange(machine.port(), kStockQuestion, &reply));
  EXPECT_EQ(reply, kStockAnswer);
}

TEST(RequestServer, GoesOnAfterUnreadableRequests) {
  auto dvm = makeMachineOne(10);
  ServedMachine machine(dvm.get(), 2000);
  ASSERT_TRUE(machine.start());

  // A number that is no number, one far beyond a 32-bit int, a text without fields, and one longer
  // than the 1024 bytes that are read. Each gets the same error reply instead of a dropped
  // connection.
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
  // The prepayment among the bad requests must not have taken any units.
  EXPECT_EQ(dvm->unitsOf("01"), 10);
}

TEST(RequestServer, ReadsOnlyTheFirst1024Bytes) {
  auto dvm = makeMachineOne(10);
  ServedMachine machine(dvm.get(), 2000);
  ASSERT_TRUE(machine.start());
  // The second item_num starts 1167 bytes in (62 + 4 + 1100 + 1), beyond the first 1024. Were it
  // used, asking for 11 of 10 units would give item_num:0 rather than the 3 expected.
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
  // Connected before the asking client and left silent, so a server that handled one connection at
  // a time would have to get past it first.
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
  // The silent client was closed without a reply once its limit had passed.
  EXPECT_FALSE(receiveOnce(silent, 3000, &nothing));
  closeSocket(silent);
}

TEST(RequestServer, BindFailsOnAPortInUse) {
  Listener taken;
  ASSERT_EQ(taken.open("127.0.0.1", 0), Listener::Status::kListening);
  auto dvm = makeMachineOne(10);
  // Both the same address and the one covering all interfaces collide with the listener, which
  // holds its port throughout the loop.
  for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
    CerrCapture err;
    PeerRequestHandler requests(dvm.get(), Location(0, 0));
    RequestServerOptions options = loopbackOptions(taken.port(), 300);
    options.listenAddress = address;
    RequestServer server(options, requests);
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
      // Leaves the server time to close its side first. The side that closes first is the one that
      // keeps the connection in TIME_WAIT.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Confirms the end: one reply came, and after it nothing but the close.
      EXPECT_FALSE(receiveOnce(fd, 3000, &reply));
      closeSocket(fd);
    }
  }
  CerrCapture err;
  // The same port right away, while those old connections linger. Binding works in that state just
  // if the listening socket allows the address to be reused.
  ServedMachine second(dvm.get(), 2000, port);
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.port(), port);
  EXPECT_EQ(err.text(), "");
  std::string reply;
  ASSERT_TRUE(exchange(port, kStockQuestion, &reply));
  EXPECT_EQ(reply, kStockAnswer);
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
        accepted += askPrepaymentOf(one, {"02", 1, codeFor(i)}, 2).availability;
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
    redeemed += dvm->processPrepaidItem(codeFor(i));
  }
  questioner.join();

  for (int i = 0; i < kRounds; ++i) {
    redeemed += dvm->processPrepaidItem(codeFor(i));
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

TEST(RequestServerOptionsTest, IoThreadsResolveZeroToOne) {
  EXPECT_EQ(resolveIoThreads(7), 7);
  EXPECT_EQ(resolveIoThreads(0), 1);
}

}  // namespace

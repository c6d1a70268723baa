/*
 * Runs KioskServer over real loopback sockets against a DVM whose links to other machines are
 * faked. The fixture builds link, machine, API and server in that order, and its get() and post()
 * play the page, while connectFrom() opens raw connections from a chosen 127.x address to play
 * other or slow clients. The tests then check both the HTTP answer and the machine's stock, so a
 * refused request that still sold something would show. The stop and guessing tests build their
 * own machine, because they need a link that blocks or a clock that is moved by hand.
 */
#include "kiosk/kiosk_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_peer_link.h"
#include "domain/mutex.h"
#include "tests/slow_clients.h"
#include "tests/test_http.h"
#include "tests/test_loop.h"

namespace {

using nlohmann::json;

// A connection to 127.0.0.1:`port` from the local address `from` (any
// address of 127.0.0.0/8 is this machine's); -1 when it fails.
int connectFrom(const char* from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, from, &address.sin_addr);
  // The port is still 0 here, so the kernel picks a free local one. The same structure is filled
  // in again below as the destination.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
      0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits, 30 s at most, until the server has closed `wanted` of `sockets`
// (a read finds their end or an error); returns how many it has closed.
std::size_t closedByServer(const std::vector<int>& sockets,
                           std::size_t wanted) {
  // One flag per socket, so that a closed one is counted once however often it polls as readable.
  std::vector<bool> closed(sockets.size(), false);
  std::size_t count = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count < wanted && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> watched;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      // Closed sockets are left out: they stay readable for good and would make poll return at
      // once in a busy loop.
      if (!closed[i]) watched.push_back(pollfd{sockets[i], POLLIN, 0});
    }
    // The 100 ms limit brings the loop back to check the deadline even when nothing happens on the
    // sockets.
    if (poll(watched.data(), watched.size(), 100) <= 0) continue;
    for (const pollfd& each : watched) {
      if (each.revents == 0) continue;
      char byte = 0;
      // Zero is an orderly close and a negative result a reset; both count. A byte that arrives is
      // dropped, so a socket holding a refusal is read down, one byte a round, until its end
      // shows.
      if (recv(each.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
          if (sockets[i] == each.fd && !closed[i]) {
            closed[i] = true;
            ++count;
          }
        }
      }
    }
  }
  return count;
}

// Emptying the list keeps a second call from closing numbers that may by then belong to other
// sockets.
void closeAll(std::vector<int>* sockets) {
  for (const int fd : *sockets) close(fd);
  sockets->clear();
}

// A kiosk server on 127.0.0.1, any free port, over machine 1 with 10 units
// of 01.
class KioskServerTest : public ::testing::Test {
 protected:
  explicit KioskServerTest(KioskServerOptions options = {})
      : options_(std::move(options)) {}

  // Port 0 in the options lets tests run side by side, so the real port, and with it `own`, is
  // known only after start().
  void SetUp() override {
    const Item cola("01", "콜라", 1500);
    dvm = std::make_unique<DVM>(
        1, Location(1, 2), std::map<Item, int>{{cola, 10}},
        std::list<Item>{cola}, std::list<Sale>{}, std::list<OtherDVM>{},
        MachineLinks{nullptr, &link, nullptr, nullptr});
    api = std::make_unique<KioskApi>(dvm.get(), KioskSettings{});
    server =
        std::make_unique<KioskServer>(testServerLoop(), api.get(), options_);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
    own = "127.0.0.1:" + std::to_string(server->port());
  }

  HttpReply get(const std::string& path, HttpHeaders headers = {}) {
    HttpCall call;
    call.target = path;
    call.headers = std::move(headers);
    return httpCall("127.0.0.1", server->port(), call);
  }
  HttpReply post(const std::string& path, const std::string& body,
                 HttpHeaders headers = {},
                 const std::string& contentType = "application/json") {
    // The content type is a parameter of its own so that a test can send a wrong one. The 20 s
    // leave room for a purchase on a busy server.
    HttpCall call;
    call.method = "POST";
    call.target = path;
    call.headers = std::move(headers);
    call.headers.emplace_back("Content-Type", contentType);
    call.body = body;
    call.timeoutMs = 20000;
    return httpCall("127.0.0.1", server->port(), call);
  }

  // A purchase of one 01 from the page's own address, answered within 20 s
  // or not at all.
  bool pageBuysOne() {
    // Each success takes one unit of 01, which the tests count afterwards through unitsOf().
    const HttpReply bought =
        post("/api/purchase", R"({"code":"01","count":1})");
    return bought.status == 200 &&
           json::parse(bought.body).at("outcome") == "sold_here";
  }

  // Members are destroyed from the last to the first: the server stops and finishes its answers
  // while the API, the machine and the link they use still exist. Keep this order when adding
  // members.
  const KioskServerOptions options_;
  FakePeerLink link;
  std::unique_ptr<DVM> dvm;
  std::unique_ptr<KioskApi> api;
  std::unique_ptr<KioskServer> server;
  std::string own;
};

// Covers the paths that succeed, with two 404s among them: a path that is no asset, and a POST to
// the catalogue, which is served to GET and HEAD only. The purchase sends the page's own Origin,
// which must be accepted; 4 of 10 units leave 6.
TEST_F(KioskServerTest, ServesThePageAndItsApi) {
  const HttpReply page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Connection"), "close");
  EXPECT_NE(page.body.find("<script src=\"/kiosk.js\""), std::string::npos);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
  for (const char* path : {"/kiosk.js", "/kiosk.css"}) {
    const HttpReply asset = get(path);
    EXPECT_EQ(asset.status, 200) << path;
    EXPECT_FALSE(asset.body.empty()) << path;
  }
  EXPECT_EQ(get("/../etc/passwd").status, 404);
  EXPECT_EQ(post("/api/catalogue", "{}").status, 404);

  const HttpReply catalogue = get("/api/catalogue");
  EXPECT_EQ(json::parse(catalogue.body).at("items").size(), 1u);

  const HttpReply bought = post("/api/purchase", R"({"code":"01","count":4})",
                                {{"Origin", "http://" + own}});
  EXPECT_EQ(bought.status, 200);
  EXPECT_EQ(json::parse(bought.body).at("outcome"), "sold_here");
  EXPECT_EQ(dvm->unitsOf("01"), 6);
}

// The cases follow the order of the checks in answer(), except the last, which exceeds the body
// limit of 4096 bytes with over 5000. Each must fail before the purchase runs, so the stock is
// still 10 at the end.
TEST_F(KioskServerTest, RefusesForeignHostsOriginsAndOddBodies) {
  const std::string port = std::to_string(server->port());
  struct Case {
    const char* what;
    HttpHeaders headers;
    std::string contentType;
    std::string body;
    int status;
  };
  // "own port elsewhere" has the right port but an address the server is not bound to. "[1,2]"
  // parses as JSON and fails only because it is not an object.
  const std::vector<Case> cases = {
      {"foreign host",
       {{"Host", "evil.example:" + port}},
       "application/json",
       R"({"code":"01","count":1})",
       403},
      {"own port elsewhere",
       {{"Host", "192.0.2.1:" + port}},
       "application/json",
       R"({"code":"01","count":1})",
       403},
      {"foreign origin",
       {{"Origin", "http://evil.example"}},
       "application/json",
       R"({"code":"01","count":1})",
       403},
      {"form post",
       {},
       "application/x-www-form-urlencoded",
       "code=01&count=1",
       415},
      {"not JSON", {}, "application/json", "{code:01", 400},
      {"not an object", {}, "application/json", "[1,2]", 400},
      {"too large",
       {},
       "application/json",
       R"({"code":"01","count":1,"pad":")" + std::string(5000, 'x') + "\"}",
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post("/api/purchase", c.body, c.headers, c.contentType).status,
              c.status);
  }
  // The Host check comes before the method is looked at, so reading the page is refused as well.
  EXPECT_EQ(get("/", {{"Host", "evil.example:" + port}}).status, 403);
  EXPECT_EQ(dvm->unitsOf("01"), 10);
}

TEST_F(KioskServerTest, OwnHostIsTheBoundAddressOrLocalhostAtItsPort) {
  const std::string port = std::to_string(server->port());
  // Any port but the bound one will do: 1, or 2 should the server have got 1.
  const std::string other = std::to_string(server->port() == 1 ? 2 : 1);
  EXPECT_TRUE(server->isOwnHost("127.0.0.1:" + port));
  EXPECT_TRUE(server->isOwnHost("localhost:" + port));
  EXPECT_FALSE(server->isOwnHost("127.0.0.1:" + other));
  EXPECT_FALSE(server->isOwnHost("127.0.0.2:" + port));
  // The name is compared as a whole, so one that merely begins with localhost is foreign.
  EXPECT_FALSE(server->isOwnHost("localhost.evil.example:" + port));
  EXPECT_FALSE(server->isOwnHost("127.0.0.1"));
  EXPECT_FALSE(server->isOwnHost(""));
}

// Waits, 20 s at most, until `done` holds.
template <typename Condition>
bool eventually(Condition done) {
  // The condition is tested before the clock, so one that already holds succeeds without a sleep.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs with the default request time of 1000 ms, so a client sending a byte every 500 ms is cut
// long before its request is complete. The 320 connections stay below the server's total of 512.
TEST_F(KioskServerTest, SlowClientsOfManyAddressesDoNotHoldThePage) {
  // 40 addresses with 8 connections each, one byte every half second: each
  // is cut at the request time and comes back.
  SlowClients slow("127.0.0.1", server->port(), 40, 8,
                   std::chrono::milliseconds(500));
  // The first round opens 40 * 8 = 320 connections. More than 360 means that over 40 were opened
  // again, so the server has been cutting slow ones before the page is tried.
  ASSERT_TRUE(eventually([&] { return slow.opened() > 320 + 40; }));
  // The catalogue is answered on the loop and the purchase on a worker, so both ways are tried
  // under the load.
  for (int i = 0; i < 5; ++i) {
    const HttpReply catalogue = get("/api/catalogue");
    EXPECT_EQ(catalogue.status, 200);
    EXPECT_EQ(json::parse(catalogue.body).at("items").size(), 1u);
  }
  EXPECT_TRUE(pageBuysOne());
  slow.stop();
  EXPECT_EQ(dvm->unitsOf("01"), 9);
}

// A request time far longer than any test: what closes a connection here
// is the server making room or stopping, never the clock.
class KioskServerLimitsTest : public KioskServerTest {
 protected:
  // 600000 ms are ten minutes; the port stays 0, any free one.
  KioskServerLimitsTest()
      : KioskServerTest(KioskServerOptions{"127.0.0.1", 0, 600000}) {}
};

// Silent connections have sent no request line, so a new connection from the same address closes
// the oldest of them instead of being refused.
TEST_F(KioskServerLimitsTest, SilentConnectionsDoNotTakeThePage) {
  // The page's own address and another one of this machine.
  for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(from);
    std::vector<int> silent;
    for (int i = 0; i < 50; ++i) {
      const int fd = connectFrom(from, server->port());
      ASSERT_GE(fd, 0);
      silent.push_back(fd);
    }
    EXPECT_TRUE(pageBuysOne());
    // One client holds at most 8 connections: the older silent ones were
    // closed to make room.
    EXPECT_GE(closedByServer(silent, 42), 42u);
    closeAll(&silent);
  }
  EXPECT_EQ(dvm->unitsOf("01"), 8);
}

TEST_F(KioskServerLimitsTest, SlowClientsHoldAFewWorkersAtMost) {
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {
    const int fd = connectFrom("127.0.0.2", server->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
    slow.push_back(fd);
  }
  // Eight of them are read, slowly; the others are refused.
  EXPECT_GE(closedByServer(slow, 12), 12u);
  EXPECT_TRUE(pageBuysOne());
  closeAll(&slow);
  EXPECT_EQ(dvm->unitsOf("01"), 9);
}

// One connection is silent and the other stops in the middle of its headers, so neither request
// can ever be complete. Stop must close both without waiting, and the half purchase must not run:
// only the page's unit is gone, leaving 9.
TEST_F(KioskServerLimitsTest, StopClosesTheConnectionsStillSending) {
  std::vector<int> open;
  open.push_back(connectFrom("127.0.0.1", server->port()));
  open.push_back(connectFrom("127.0.0.1", server->port()));
  ASSERT_GE(open[0], 0);
  ASSERT_GE(open[1], 0);
  const std::string half = "POST /api/purchase HTTP/1.1\r\nHost: " + own;
  ASSERT_EQ(send(open[1], half.data(), half.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(half.size()));
  // Both are held by workers before the stop (the request time is ten
  // minutes: a stop that waited for it would outlast the test's limit).
  EXPECT_TRUE(pageBuysOne());
  server->stop();
  EXPECT_EQ(closedByServer(open, 2), 2u);
  closeAll(&open);
  EXPECT_EQ(dvm->unitsOf("01"), 9);
}

// A link whose prepayment requests wait until the test lets them go.
class GatedLink : public FakePeerLink {
 public:
  // Reports that a request has arrived, then holds it until open(). The lock is released before
  // the fake link answers.
  PrepaymentAnswer askPrepayment(const OtherDVM& peer,
                                 const askPrepaymentRequest& request,
                                 int ownDvmId, HedgeDelays hedge) override
      EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      asking_ = true;
      changed_.notifyAll();
      while (!open_) changed_.wait(mutex_);
    }
    return FakePeerLink::askPrepayment(peer, request, ownDvmId, hedge);
  }
  // Returns at once if a request has already arrived, since asking_ is never reset; the order of
  // the two threads does not matter.
  void waitAsking() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!asking_) changed_.wait(mutex_);
  }
  void open() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    open_ = true;
    // Both conditions share one variable, so all waiters are woken and each checks its own flag
    // again. The gate stays open for later requests.
    changed_.notifyAll();
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  bool asking_ GUARDED_BY(mutex_) = false;
  bool open_ GUARDED_BY(mutex_) = false;
};

// Machine 1 knows cola but has none, so the purchase must ask machine 2, whose script offers 11.
// That request hangs in the gate while the server is stopped, and the buyer must still get the
// full answer.
TEST(KioskServerStopTest, PurchaseInProgressIsAnsweredAcrossAStop) {
  GatedLink link;
  FakePeerLink::Script offering;
  offering.offered = 11;
  link.script(2, offering);
  const Item cola("01", "콜라", 1500);
  DVM dvm(1, Location(1, 2), std::map<Item, int>{{cola, 0}},
          std::list<Item>{cola}, std::list<Sale>{},
          std::list<OtherDVM>{OtherDVM(2, Location(3, 4))},
          MachineLinks{nullptr, &link, nullptr, nullptr});
  KioskApi api(&dvm, KioskSettings{});
  KioskServer server(testServerLoop(), &api, KioskServerOptions{});
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  const int port = server.port();
  // The buyer runs on its own thread, as its call returns only after the gate opens. "no answer"
  // is not JSON, so a lost reply fails the check below and is printed there.
  auto bought = std::async(std::launch::async, [port] {
    HttpCall call;
    call.method = "POST";
    call.target = "/api/purchase";
    call.headers = {{"Content-Type", "application/json"}};
    call.body = R"({"code":"01","count":1})";
    call.timeoutMs = 20000;
    const HttpReply reply = httpCall("127.0.0.1", port, call);
    return reply.status != 0 ? reply.body : "no answer";
  });
  // The purchase waits for the other machine while the server stops.
  link.waitAsking();
  // Stop waits for the purchase, and the purchase waits for the gate. Called on this thread it
  // would never reach link.open().
  auto stopped = std::async(std::launch::async, [&server] { server.stop(); });
  // The stop has shut the connections once the port no longer takes any.
  for (int fd; (fd = connectFrom("127.0.0.1", port)) >= 0;) close(fd);
  // Opened only after the port refuses connections, so the purchase is certain to finish during
  // the stop and not before it.
  link.open();
  stopped.get();
  const std::string answer = bought.get();
  const json body = json::parse(answer, nullptr, false);
  ASSERT_TRUE(body.is_object()) << answer;
  // "prepaid" shows that the unit came from the other machine, where a sale from own stock would
  // say "sold_here".
  EXPECT_EQ(body.value("outcome", ""), "prepaid") << answer;
}

// The second server asks for the port the first one holds. The message is compared whole, so a
// change to the wording in KioskServer::start() must be made here too.
TEST(KioskServerStartTest, AddressInUseIsReported) {
  FakePeerLink link;
  DVM dvm(1, Location(1, 2), {}, {}, {}, {},
          MachineLinks{nullptr, &link, nullptr, nullptr});
  KioskApi api(&dvm, KioskSettings{});
  KioskServer first(testServerLoop(), &api, KioskServerOptions{});
  std::string error;
  ASSERT_TRUE(first.start(&error)) << error;
  KioskServer second(testServerLoop(), &api,
                     KioskServerOptions{"127.0.0.1", first.port()});
  EXPECT_FALSE(second.start(&error));
  EXPECT_EQ(error,
            "cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                ": Address already in use");
  // Stopping a server that never started, and stopping one twice, must both do nothing harmful;
  // the destructors call stop() once more.
  second.stop();
  first.stop();
  first.stop();
}

}  // namespace

namespace {

// One POST of `body` to `path` over a connection from the local address
// `from`; the whole response as it came, empty when the exchange failed.
std::string postFrom(const char* from, int port, const std::string& path,
                     const std::string& body) {
  // The request is written out by hand over connectFrom(), because the server counts wrong codes
  // by client address and the test needs two clients.
  const int fd = connectFrom(from, port);
  if (fd < 0) return "";
  const std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::string response;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    // The server closes after its answer, so reading goes on until the end. A silence of 10 s also
    // ends it, and what came until then is returned.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buffer[4096];
    for (ssize_t got; (got = recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
      response.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  return response;
}

// The JSON body of a response, or null.
json bodyOf(const std::string& response) {
  // The 4 skips the blank line itself. On null or unparsable JSON the callers' value() throws,
  // which fails the test.
  const std::size_t start = response.find("\r\n\r\n");
  if (start == std::string::npos) return nullptr;
  return json::parse(response.substr(start + 4), nullptr, false);
}

// Over real sockets: a client past five wrong codes gets 429 with the wait,
// in the body and as Retry-After, and its next code, although held, is not
// looked at until the wait is over; another client is judged meanwhile.
TEST(KioskGuessingTest, ClientPastFiveWrongCodesIsToldToWait) {
  FakePeerLink link;
  const Item cola("01", "콜라", 1500);
  MachineLinks links;
  links.peers = &link;
  // The machine runs on the link's clock, so the wait passes by advance() and not by sleeping.
  links.clock = &link.clock();
  DVM dvm(1, Location(1, 2), std::map<Item, int>{{cola, 10}},
          std::list<Item>{cola}, std::list<Sale>{}, std::list<OtherDVM>{},
          links);
  // Puts one code in the machine's keeping for a sale of 01 made by machine 2; this is the code
  // that is later handed out.
  dvm.saveSaleFromOther("01", 2, "aB3dE");
  // Atomic because the API reports wrong codes from the server's workers while this thread reads
  // the count.
  std::atomic<int> wrong{0};
  KioskApi api(&dvm, KioskSettings{}, [&wrong](const std::string& frontEnd) {
    if (frontEnd == "kiosk") ++wrong;
  });
  KioskServer server(testServerLoop(), &api, KioskServerOptions{});
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  const int port = server.port();
  const std::string guess = R"({"code":"zzzzz"})";
  const std::string held = R"({"code":"aB3dE"})";

  // The fifth wrong code is still judged and answered with 200; the wait shows from the sixth
  // request on.
  for (int i = 0; i < 5; ++i) {
    const std::string reply = postFrom("127.0.0.1", port, "/api/pickup", guess);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_EQ(bodyOf(reply).value("outcome", ""), "no_prepaid") << reply;
  }
  // This code is the right one, so a 429 proves that the wait is checked before the code. The held
  // code must survive the refusal, as heldCodes() confirms below.
  const std::string refused = postFrom("127.0.0.1", port, "/api/pickup", held);
  EXPECT_EQ(refused.rfind("HTTP/1.1 429", 0), 0u) << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos)
      << refused;
  const json waiting = bodyOf(refused);
  EXPECT_EQ(waiting.value("retryAfterSeconds", 0), 1) << refused;
  EXPECT_EQ(waiting.at("lines").at(0),
            "잘못된 인증코드가 여러 번 입력되었습니다. 1초 뒤에 다시 입력해 "
            "주세요.");
  EXPECT_EQ(dvm.heldCodes().size(), 1u);

  const std::string other = postFrom("127.0.0.2", port, "/api/pickup", guess);
  EXPECT_EQ(bodyOf(other).value("outcome", ""), "no_prepaid") << other;

  link.clock().advance(std::chrono::seconds(1));
  const std::string handed = postFrom("127.0.0.1", port, "/api/pickup", held);
  EXPECT_EQ(bodyOf(handed).value("outcome", ""), "handed_out") << handed;
  // Five wrong codes from the first client and one from the second make 6. Neither the refused
  // request nor the one handed out counts.
  EXPECT_EQ(wrong, 6);
  server.stop();
}

}  // namespace

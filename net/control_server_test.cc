/*
 * Runs a control server on real Unix domain sockets inside a temporary directory and checks what
 * clients and the file system see of it. Each test starts a server on the shared test loop, then
 * talks to it through exchangeControl() or, where the client has to stall, stop early or stay
 * silent, through a raw descriptor. Handlers run on the loop's workers, so what they touch is
 * atomic or under a mutex. That state is declared before its server: the server's destructor stops
 * it and waits for handler calls under way, which therefore never outlive what they use.
 */
#include "net/control_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domain/mutex.h"
#include "net/control_client.h"
#include "tests/process.h"
#include "tests/test_loop.h"

namespace {

using nlohmann::json;

// Twice the server's default deadline of 5000 ms, so a server that gives up on a request still
// gets its error reply through before the client stops waiting.
constexpr int kExchangeMs = 10000;

// Answers {"ok":true,"result":REQUEST} and counts its calls.
struct EchoHandler {
  // Atomic because workers may run the handler at the same time while the test's thread reads the
  // count.
  std::atomic<int> calls{0};
  // The returned function keeps a pointer to this object, so the object must outlive the server
  // that holds the function.
  ControlHandler handler() {
    return [this](const json& request) {
      ++calls;
      return json{{"ok", true}, {"result", request}};
    };
  }
};

// A connected client socket on `path`, or -1.
int connectRaw(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed address then supplies the
  // terminator. A longer path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
      0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything `fd` gives until the server closes, within `timeoutMs`.
std::string readAll(int fd, int timeoutMs) {
  // Returns whatever has arrived when the time runs out, without telling that apart from a close,
  // so callers compare the text itself.
  std::string text;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at again even when nothing arrives;
    // the call can overrun it by about one slice.
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// A socket file at `path` that nobody listens on any more.
void makeStaleSocket(const std::string& path) {
  // Closing a bound Unix socket does not remove its file. A later connect to it is refused, which
  // is how the server recognises a stale socket.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
            0);
  ::close(fd);
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ControlServerSettings settingsAt(const std::string& path) {
  ControlServerSettings settings;
  settings.path = path;
  return settings;
}

// Sends one request and parses the reply. A failed exchange is recorded without ending the test,
// and text that is not JSON gives a discarded value instead of an exception, so the caller's own
// check fails on it.
json answerTo(const std::string& path, const std::string& request) {
  const ControlExchange exchange = exchangeControl(path, request, kExchangeMs);
  EXPECT_EQ(exchange.status, ControlExchange::Status::kAnswered)
      << exchange.failure;
  return json::parse(exchange.reply, nullptr, false);
}

// Both rounds use the same path, so the second can start cleanly only if stop() in the first
// removed the file.
TEST(ControlServerTest, SocketIsForTheOwnerOnlyOrItsGroupAndGoesOnStop) {
  TempDir dir;
  for (const bool withGroup : {false, true}) {
    SCOPED_TRACE(withGroup ? "group" : "owner only");
    const std::string path = dir.file("control.sock");
    EchoHandler echo;
    ControlServerSettings settings;
    settings.path = path;
    // The process's own group, since handing a file to a group one belongs to needs no privilege.
    if (withGroup) settings.group = ::getgid();
    ControlServer server(testServerLoop(), settings, echo.handler());
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;

    struct stat made {};
    ASSERT_EQ(::lstat(path.c_str(), &made), 0);
    EXPECT_TRUE(S_ISSOCK(made.st_mode));
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so a stray
    // special bit would fail the comparison too.
    EXPECT_EQ(made.st_mode & 07777, withGroup ? 0660u : 0600u);
    if (withGroup) {
      EXPECT_EQ(made.st_gid, ::getgid());
    }
    EXPECT_EQ(answerTo(path, R"({"command":"status"})"),
              json::parse(R"({"ok":true,"result":{"command":"status"}})"));

    server.stop();
    EXPECT_NE(::lstat(path.c_str(), &made), 0);
    EXPECT_EQ(exchangeControl(path, "{}", kExchangeMs).status,
              ControlExchange::Status::kNoNode);
  }
}

TEST(ControlServerTest, StaleSocketIsReplaced) {
  TempDir dir;
  const std::string path = dir.file("control.sock");
  makeStaleSocket(path);
  EchoHandler echo;
  ControlServer server(testServerLoop(), settingsAt(path), echo.handler());
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  EXPECT_EQ(answerTo(path, R"({"command":"stock"})").at("ok"), true);
  EXPECT_EQ(echo.calls, 1);
}

// Covers a regular file, a directory, a socket with a live server, and a path too long for a
// socket address. Each refusal must name its reason, and what was there must survive.
TEST(ControlServerTest, PathTakenByAnythingElseIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::string path = dir.file("control.sock");
  EchoHandler first;
  ControlServer live(testServerLoop(), settingsAt(dir.file("live.sock")),
                     first.handler());
  std::string error;
  ASSERT_TRUE(live.start(&error)) << error;

  struct Case {
    std::string path;
    std::function<void()> prepare;
    std::string reason;
  };
  // On Linux the address holds 108 bytes including the terminator, hence the limit of 107. The
  // name of 120 characters exceeds it whatever the directory, and it is refused before the file
  // system is consulted.
  const std::vector<Case> cases = {
      {path, [&] { std::ofstream(path) << "keep me\n"; },
       "exists and is a regular file, not a socket; left as it is"},
      {dir.file("folder"), [&] { ::mkdir(dir.file("folder").c_str(), 0700); },
       "exists and is a directory, not a socket; left as it is"},
      {dir.file("live.sock"), [] {}, "a running node already answers on it"},
      {dir.file(std::string(120, 'x')), [] {}, "longer than 107 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    c.prepare();
    EchoHandler echo;
    ControlServer server(testServerLoop(), settingsAt(c.path), echo.handler());
    EXPECT_FALSE(server.start(&error));
    EXPECT_EQ(error, "control socket \"" + c.path + "\": " + c.reason);
  }
  EXPECT_EQ(contentOf(path), "keep me\n");
  // The refused start probed this socket by connecting and closing at once. The live server sees
  // that as an empty request and must go on serving.
  EXPECT_EQ(answerTo(dir.file("live.sock"), R"({"command":"status"})").at("ok"),
            true);
}

TEST(ControlServerTest, UnreadableRequestsGetAnErrorAndReachNoHandler) {
  TempDir dir;
  const std::string path = dir.file("control.sock");
  EchoHandler echo;
  ControlServer server(testServerLoop(), settingsAt(path), echo.handler());
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  // 65537 bytes: a JSON string one byte over the limit.
  const std::string oversized = "\"" + std::string(64 * 1024 - 1, 'a') + "\"";
  // In order: JSON cut off in the middle, a string with a byte that is not valid UTF-8, a bare
  // newline, and a request whose newline does not come within the 65537 bytes the server buffers.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"command\":", "request is not valid JSON"},
      {"\"\xff\"", "request is not valid JSON"},
      {"", "empty request"},
      {oversized, "request larger than 65536 bytes"},
  };
  for (const auto& [request, reason] : cases) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(
        answerTo(path, request),
        (json{{"ok", false}, {"kind", "bad_request"}, {"error", reason}}));
  }
  EXPECT_EQ(echo.calls, 0);

  // One byte less is the largest request taken.
  const std::string largest = "\"" + std::string(64 * 1024 - 2, 'a') + "\"";
  // 65536 bytes and the newline fill the server's read buffer of 65537 exactly.
  EXPECT_EQ(answerTo(path, largest).at("result"), json::parse(largest));
  EXPECT_EQ(echo.calls, 1);
}

// Shutting down only the writing side gives the server an end of stream in place of the newline,
// while the client can still read the reply.
TEST(ControlServerTest, ClientThatEndsItsWritingWithoutNewlineIsAnswered) {
  TempDir dir;
  const std::string path = dir.file("control.sock");
  EchoHandler echo;
  ControlServer server(testServerLoop(), settingsAt(path), echo.handler());
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  const int fd = connectRaw(path);
  ASSERT_GE(fd, 0);
  const std::string request = R"({"command":"codes"})";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readAll(fd, kExchangeMs),
            "{\"ok\":true,\"result\":{\"command\":\"codes\"}}\n");
  ::close(fd);
}

TEST(ControlServerTest, SilentClientIsCutOffWithoutHoldingUpAnother) {
  TempDir dir;
  const std::string path = dir.file("control.sock");
  EchoHandler echo;
  ControlServerSettings settings = settingsAt(path);
  settings.deadlineMs = 300;
  ControlServer server(testServerLoop(), settings, echo.handler());
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  const int silent = connectRaw(path);
  ASSERT_GE(silent, 0);
  // The beginning of a request with no newline and no end of writing, so only the deadline can end
  // the read.
  ASSERT_EQ(::send(silent, "{\"comm", 6, MSG_NOSIGNAL), 6);
  EXPECT_EQ(answerTo(path, R"({"command":"peers"})").at("ok"), true);
  // Compared as exact text: the JSON library writes object keys in alphabetical order, so "error"
  // comes first although the server builds the reply with "ok" first.
  EXPECT_EQ(readAll(silent, kExchangeMs),
            "{\"error\":\"no complete request within 300 ms\","
            "\"kind\":\"bad_request\",\"ok\":false}\n");
  ::close(silent);
  EXPECT_EQ(echo.calls, 1);
}

// A reply larger than the channel sends is replaced by an error; a client
// that does not take its reply is cut off at the deadline.
TEST(ControlServerTest, RepliesAreBoundedAndAClientThatDoesNotReadIsCut) {
  TempDir dir;
  const std::string path = dir.file("control.sock");
  constexpr std::size_t kLarge = 4 * 1024 * 1024;
  ControlServerSettings settings = settingsAt(path);
  settings.deadlineMs = 300;
  // Lies between the two large replies asked for below: 7000000 characters go over it and are
  // replaced, while 4 MiB stays under it and is really written.
  settings.maxReplyBytes = 6 * 1024 * 1024;
  ControlServer server(testServerLoop(), settings, [](const json& request) {
    const std::size_t size = request.value("size", std::size_t{0});
    return json{{"ok", true}, {"result", std::string(size, 'x')}};
  });
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  const json capped = answerTo(path, R"({"size":7000000})");
  EXPECT_EQ(capped.value("kind", ""), "failed");
  // The wrapper {"ok":true,"result":""} takes 23 bytes, so 7000000 characters make 7000023; the
  // newline is not counted. The limit is 6 * 1024 * 1024 = 6291456.
  EXPECT_EQ(capped.value("error", "")
                .rfind("the reply of 7000023 bytes is "
                       "larger than the 6291456",
                       0),
            0u)
      << capped.dump();
  EXPECT_EQ(answerTo(path, R"({"size":5})").at("result"), "xxxxx");

  const int idle = connectRaw(path);
  ASSERT_GE(idle, 0);
  const std::string request = "{\"size\":" + std::to_string(kLarge) + "}\n";
  ASSERT_EQ(::send(idle, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Three times the deadline without reading: the socket buffers fill, the write stalls, and the
  // server closes the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  // What the socket buffers held when the server gave up, then the end.
  const std::string got = readAll(idle, kExchangeMs);
  ::close(idle);
  EXPECT_GT(got.size(), 0u);
  // A complete reply would be kLarge plus 24 bytes, so anything shorter than kLarge shows that it
  // was cut off.
  EXPECT_LT(got.size(), kLarge);
  EXPECT_EQ(answerTo(path, R"({"size":5})").at("result"), "xxxxx");
}

TEST(ControlServerTest, SlowHandlerDoesNotHoldUpAnotherClient) {
  TempDir dir;
  const std::string path = dir.file("control.sock");
  Mutex mutex;
  CondVar changed;
  bool slowEntered = false;   // guarded by mutex
  bool slowReleased = false;  // guarded by mutex
  ControlServer server(
      testServerLoop(), settingsAt(path), [&](const json& request) {
        if (request.at("command") == "slow") {
          MutexLock lock(mutex);
          slowEntered = true;
          changed.notifyAll();
          const auto deadline =
              std::chrono::steady_clock::now() + std::chrono::seconds(10);
          // Bounded, because stopping the server waits for this call: if the test never releases
          // it, the handler still returns after ten seconds.
          while (!slowReleased && changed.waitUntil(mutex, deadline)) {
          }
        }
        return json{{"ok", true}, {"result", request}};
      });
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  ControlExchange slow;
  std::thread slowClient([&] {
    slow = exchangeControl(path, R"({"command":"slow"})", kExchangeMs);
  });
  {
    // The quick request must not go out before the slow one is inside its handler, or the test
    // would pass without the two overlapping.
    MutexLock lock(mutex);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!slowEntered && changed.waitUntil(mutex, deadline)) {
    }
    ASSERT_TRUE(slowEntered);
  }
  const json quick = answerTo(path, R"({"command":"quick"})");
  {
    MutexLock lock(mutex);
    EXPECT_FALSE(slowReleased);
    slowReleased = true;
  }
  changed.notifyAll();
  // The client's thread writes `slow`, so it may be read only after the join.
  slowClient.join();
  EXPECT_EQ(quick.at("result").at("command"), "quick");
  EXPECT_EQ(slow.status, ControlExchange::Status::kAnswered);
  EXPECT_EQ(json::parse(slow.reply).at("result").at("command"), "slow");
}

// Past its most connections the server accepts nobody: the next client
// waits in the socket's queue and is answered once a connection has gone.
TEST(ControlServerTest, ClientPastTheMostConnectionsWaitsItsTurn) {
  TempDir dir;
  const std::string path = dir.file("control.sock");
  EchoHandler echo;
  ControlServerSettings settings = settingsAt(path);
  settings.maxConnections = 2;
  ControlServer server(testServerLoop(), settings, echo.handler());
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  // Neither connection sends anything, so both hold their places until they close or the default
  // deadline of 5000 ms passes, well after the pause below.
  const int first = connectRaw(path);
  const int second = connectRaw(path);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ControlExchange waiting;
  std::thread client([&] {
    waiting = exchangeControl(path, R"({"command":"status"})", kExchangeMs);
  });
  // Well past what an answer takes on this machine when nothing waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(echo.calls, 0);
  ::close(first);
  // Closing the first connection ends its read as an empty request, and the server drops it. The
  // server looks for a free place every 20 ms and then accepts the waiting client.
  client.join();
  EXPECT_EQ(waiting.status, ControlExchange::Status::kAnswered)
      << waiting.failure;
  // Only the waiting client's request counts; a connection closed without a request never reaches
  // the handler.
  EXPECT_EQ(echo.calls, 1);
  ::close(second);
}

// Before removing the file, stop() compares its device and inode with those noted at start(), so a
// different file now at the same path stays.
TEST(ControlServerTest, StopLeavesAFileThatIsNoLongerItsOwn) {
  TempDir dir;
  const std::string path = dir.file("control.sock");
  EchoHandler echo;
  ControlServer server(testServerLoop(), settingsAt(path), echo.handler());
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::ofstream(path) << "someone else's\n";
  server.stop();
  EXPECT_EQ(contentOf(path), "someone else's\n");
}

}  // namespace

/*
 * Runs real MetricsServer objects on a loopback port and talks to them through plain sockets and
 * small HTTP requests. Most servers start on port 0, so the system picks a free port and port()
 * tells which. echoPath is the page handler, so a reply shows what path the handler was given. The
 * tests cover request parsing, the time and connection limits, stopping, and the errors of a
 * failed start.
 */
#include "service/metrics_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "net/socket.h"
#include "service/test_http.h"
#include "tests/test_loop.h"
#include "tests/test_socket.h"

namespace {

// True when the server ends the connection on `fd` (end of stream or a
// reset) within `limitMs`; whatever it sends first is read and dropped.
bool closedBy(int fd, int limitMs) {
  // A hang-up or error also ends the wait, though only POLLIN is asked for. The limit starts anew
  // for each wait, so a peer that keeps sending can stretch the call beyond limitMs.
  pollfd polled{fd, POLLIN, 0};
  while (poll(&polled, 1, limitMs) == 1) {
    char buffer[512];
    const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) return true;
  }
  return false;
}

// The caller owns the returned descriptor and closes it. EXPECT is used because ASSERT cannot
// stand in a function that returns a value.
int connectedSocket(int port) {
  int fd = -1;
  EXPECT_EQ(connectTo("127.0.0.1", port, 2000, &fd), ConnectStatus::kConnected);
  return fd;
}

HttpAnswer echoPath(const std::string& path) {
  HttpAnswer answer;
  answer.body = "path " + path + "\n";
  return answer;
}

TEST(MetricsServer, AnswersGetAndHeadAndRefusesTheRest) {
  MetricsServer server(testServerLoop(), echoPath);
  server.start("127.0.0.1", 0);
  const int port = server.port();
  ASSERT_GT(port, 0);

  // The query is cut off before the handler sees the path: the body is "path " (5 bytes),
  // "/metrics" (8) and a newline, 14 in all, as Content-Length must say.
  const HttpReply get = httpRequest("127.0.0.1", port, "/metrics?x=1");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "path /metrics\n");
  EXPECT_NE(get.headers.find("Content-Length: 14"), std::string::npos);
  EXPECT_NE(get.headers.find("Connection: close"), std::string::npos);

  const HttpReply head = httpRequest("127.0.0.1", port, "/healthz", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  const HttpReply post = httpRequest("127.0.0.1", port, "/healthz", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_NE(post.headers.find("Allow: GET, HEAD"), std::string::npos);

  struct Raw {
    const char* what;
    std::string request;
    const char* statusLine;  // empty: closed unanswered
  };
  // The two oversized requests never send the blank line that ends a head, so the server has to
  // answer on size alone. Too long a request line gives 414, too much in a header gives 431.
  const Raw raws[] = {
      {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 "},
      {"odd version", "GET /metrics HTTP/1.1x\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 "},
      {"not HTTP", "HELLO\r\n\r\n", ""},
      {"target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n",
       "HTTP/1.1 414 "},
      {"head too large",
       "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n",
       "HTTP/1.1 431 "},
  };
  for (const Raw& raw : raws) {
    SCOPED_TRACE(raw.what);
    const int fd = connectedSocket(port);
    ASSERT_TRUE(sendText(fd, raw.request));
    std::string reply;
    if (std::string(raw.statusLine).empty()) {
      EXPECT_FALSE(receiveOnce(fd, 2000, &reply)) << reply;
      EXPECT_TRUE(closedBy(fd, 2000));
      closeSocket(fd);
      continue;
    }
    ASSERT_TRUE(receiveOnce(fd, 2000, &reply));
    EXPECT_EQ(
        reply.compare(0, std::string(raw.statusLine).size(), raw.statusLine), 0)
        << reply;
    closeSocket(fd);
  }
}

TEST(MetricsServer, IdleAndSlowClientsNeitherHoldTheServerNorStay) {
  MetricsServerOptions options;
  options.requestLimit = std::chrono::milliseconds(300);
  MetricsServer server(testServerLoop(), echoPath, options);
  server.start("127.0.0.1", 0);
  // Idle and half-sent requests.
  std::vector<int> idle;
  // With the ten half-sent requests below, 50 clients have connected without finishing a request
  // when /healthz is asked.
  for (int i = 0; i < 40; ++i) idle.push_back(connectedSocket(server.port()));
  for (int i = 0; i < 10; ++i) {
    const int fd = connectedSocket(server.port());
    ASSERT_TRUE(sendText(fd, "GET /metrics HTTP/1.1\r\nHost: x"));
    idle.push_back(fd);
  }
  EXPECT_EQ(httpRequest("127.0.0.1", server.port(), "/healthz").status, 200);
  // Each is cut at the request limit.
  for (const int fd : idle) {
    EXPECT_TRUE(closedBy(fd, 5000));
    closeSocket(fd);
  }
}

TEST(MetricsServer, TheOldestConnectionMakesRoomPastTheLimit) {
  MetricsServerOptions options;
  // The request below makes the fifth connection, which must push out idle[0], the oldest. The 60
  // s request limit lies far beyond the waits here, so a timeout cannot be what closes it.
  options.maxConnections = 4;
  options.requestLimit = std::chrono::seconds(60);
  MetricsServer server(testServerLoop(), echoPath, options);
  server.start("127.0.0.1", 0);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connectedSocket(server.port()));
  EXPECT_EQ(httpRequest("127.0.0.1", server.port(), "/healthz").status, 200);
  EXPECT_TRUE(closedBy(idle[0], 5000));
  EXPECT_FALSE(closedBy(idle[3], 200));
  for (const int fd : idle) closeSocket(fd);
}

TEST(MetricsServer, StopEndsOpenConnectionsAndFreesThePort) {
  auto server = std::make_unique<MetricsServer>(testServerLoop(), echoPath);
  server->start("127.0.0.1", 0);
  // Kept because the first server is gone when the second one binds the same port. The server
  // closes first, so its side of the connection may linger in TIME_WAIT, which must not block that
  // bind.
  const int port = server->port();
  const int fd = connectedSocket(port);
  server->stop();
  EXPECT_TRUE(closedBy(fd, 5000));
  closeSocket(fd);
  server.reset();
  MetricsServer again(testServerLoop(), echoPath);
  again.start("127.0.0.1", port);
  EXPECT_EQ(httpRequest("127.0.0.1", port, "/healthz").status, 200);
}

TEST(MetricsServer, StartFailuresNameTheAddressAndTheReason) {
  MetricsServer first(testServerLoop(), echoPath);
  first.start("127.0.0.1", 0);
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string address;
    int port;
    std::string message;
  };
  // In turn: a port already bound, text that does not parse as an address, and an address from a
  // range reserved for documentation, which the host should not own. In the first and third the
  // system's own error text ends the message.
  const Case cases[] = {
      {"127.0.0.1", first.port(),
       "cannot serve metrics on " + taken + ": Address already in use"},
      {"not-an-address", 0,
       "cannot serve metrics on not-an-address:0: not an IPv4 or IPv6 "
       "address"},
      {"192.0.2.1", 0,
       "cannot serve metrics on 192.0.2.1:0: Cannot assign requested "
       "address"},
  };
  for (const Case& c : cases) {
    MetricsServer server(testServerLoop(), echoPath);
    try {
      server.start(c.address, c.port);
      ADD_FAILURE() << "served on " << c.address;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(server.port(), 0);
  }
}

}  // namespace

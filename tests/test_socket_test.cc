/*
 * Checks the socket helpers against real loopback connections. Most client cases start from a
 * connected pair whose two ends the test drives from a single thread; the rest use addresses that
 * cannot be connected to. The listener cases cover waking a blocked accept from another thread and
 * refusing a port or address that cannot be bound.
 */
#include "tests/test_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/socket.h"
#include "tests/fake_peer.h"

namespace {

// A connected loopback pair: `client` from connectTo, `server` from accept.
struct Connection {
  Connection() {
    // A constructor cannot use ASSERT, so failures are only noted here and each test checks
    // `server` before using it.
    EXPECT_EQ(listener.open("127.0.0.1", 0), Listener::Status::kListening);
    // The kernel completes the handshake from the listen backlog, so this returns before accept is
    // called and one thread can do both.
    EXPECT_EQ(connectTo("127.0.0.1", listener.port(), 2000, &client),
              ConnectStatus::kConnected);
    server = listener.accept(&peerIp);
  }
  ~Connection() {
    closeSocket(client);
    closeSocket(server);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Listener listener;
  int client = -1;
  int server = -1;
  std::string peerIp;
};

TEST(TestSocket, SendToAPeerThatHasGoneAwayIsAFalseResult) {
  Connection connection;
  ASSERT_GE(connection.server, 0);
  closeSocket(connection.server);
  // Keeps the destructor from closing the same descriptor number again.
  connection.server = -1;
  // The first sends may still be taken; once the reset has come back every
  // send fails, and none of them may raise a signal.
  bool failed = false;
  // At most 200 tries 5 ms apart, about one second for the reset to arrive.
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = !sendText(connection.client, std::string(512, 'x'));
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(failed);
}

TEST(TestSocket, ReceiveOnceIsBoundedAndStopsAtAZeroByte) {
  Connection connection;
  ASSERT_GE(connection.server, 0);
  EXPECT_EQ(connection.peerIp, "127.0.0.1");
  std::string text = "unchanged";
  // Nothing has been sent, so this runs into the 100 ms limit and must leave `text` alone.
  EXPECT_FALSE(receiveOnce(connection.client, 100, &text));
  EXPECT_EQ(text, "unchanged");

  // The length is given because a plain C string would end at the zero byte.
  ASSERT_TRUE(sendText(connection.server, std::string("ab\0cd", 5)));
  ASSERT_TRUE(receiveOnce(connection.client, 2000, &text));
  EXPECT_EQ(text, "ab");

  closeSocket(connection.server);
  connection.server = -1;
  // The peer has closed, so this is end of stream and not an expired wait.
  EXPECT_FALSE(receiveOnce(connection.client, 2000, &text));
}

TEST(TestSocket, ConnectFailsWithoutListenerOrAddress) {
  const int port = closedPort();
  // Starts at a value other than -1, so the check below shows that connectTo has overwritten it.
  int fd = 7;
  EXPECT_EQ(connectTo("127.0.0.1", port, 2000, &fd),
            ConnectStatus::kConnectFailed);
  EXPECT_EQ(fd, -1);
  // This and the next address fail to parse, so no connection is attempted.
  EXPECT_EQ(connectTo("localhost", port, 2000, &fd),
            ConnectStatus::kConnectFailed);
  EXPECT_EQ(connectTo("256.0.0.1", port, 2000, &fd),
            ConnectStatus::kConnectFailed);
}

TEST(TestListener, ShutdownWakesABlockedAccept) {
  Listener listener;
  ASSERT_EQ(listener.open("127.0.0.1", 0), Listener::Status::kListening);
  EXPECT_GT(listener.port(), 0);
  int accepted = 0;
  std::thread waiter([&] {
    std::string peerIp;
    accepted = listener.accept(&peerIp);
  });
  // Gives the waiter time to block in accept. Should it be late, the flag makes its accept return
  // -1 all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  listener.shutdown();
  waiter.join();
  // Written by the waiter and read only after the join, so it needs no lock.
  EXPECT_EQ(accepted, -1);
  EXPECT_TRUE(listener.isShutDown());
  std::string peerIp;
  EXPECT_EQ(listener.accept(&peerIp), -1);
}

TEST(TestListener, TwoListenersCannotShareAPort) {
  Listener first;
  ASSERT_EQ(first.open("127.0.0.1", 0), Listener::Status::kListening);
  Listener second;
  // Address reuse does not let a second socket bind a port that another one is listening on.
  EXPECT_EQ(second.open("127.0.0.1", first.port()),
            Listener::Status::kBindFailed);
  Listener bad;
  // An address that does not parse is reported as a bind failure too.
  EXPECT_EQ(bad.open("not an address", 0), Listener::Status::kBindFailed);
}

}  // namespace

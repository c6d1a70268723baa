/*
 * Runs the socket wrappers against real connections on the loopback interface. RawListener
 * supplies a listening socket, a client connects to it, and acceptWithin() takes the server end,
 * on which the functions under test are then called. Network events arrive with some delay, so the
 * tests poll until a deadline of two seconds rather than expect a result at once. The last two
 * tests need no connection and check the address helpers alone.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/test_socket.h"

namespace {

// A non-blocking listening socket on 127.0.0.1 and an ephemeral port.
struct RawListener {
  // If a step fails, `port` stays 0, which a test can check before it connects.
  RawListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Binding to port 0 lets the system choose a free port; getsockname then writes the chosen one
    // into `address`.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) ==
            0) {
      port = ntohs(address.sin_port);
    }
  }
  ~RawListener() { closeSocket(fd); }
  // A copy would close the same descriptor a second time.
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int fd = -1;
  int port = 0;
};

// Accepts the connection waiting on `listener`, within 2 s.
int acceptWithin(const RawListener& listener, std::uint32_t* address) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int fd = -1;
  int error = 0;
  // A failure ends the wait as well; `fd` is then -1, as it is when the time runs out.
  while (acceptConnection(listener.fd, &fd, address, &error) ==
             AcceptStatus::kNone &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return fd;
}

TEST(Socket, AcceptsWithTheAddressAndReceivesWithoutWaiting) {
  RawListener listener;
  ASSERT_GT(listener.port, 0);
  int fd = -1;
  std::uint32_t address = 0;
  int error = 0;
  // Nobody has connected yet, and the non-blocking listener must say so instead of waiting.
  EXPECT_EQ(acceptConnection(listener.fd, &fd, &address, &error),
            AcceptStatus::kNone);
  int client = -1;
  ASSERT_EQ(connectTo("127.0.0.1", listener.port, 2000, &client),
            ConnectStatus::kConnected);
  const int server = acceptWithin(listener, &address);
  ASSERT_GE(server, 0);
  EXPECT_EQ(address, 0x7f000001u);
  EXPECT_EQ(dottedQuad(address), "127.0.0.1");

  char buffer[16];
  std::size_t received = 0;
  // The client has sent nothing so far; this must not be mistaken for the end of the stream.
  EXPECT_EQ(receiveSome(server, buffer, sizeof(buffer), &received),
            ReceiveStatus::kWouldBlock);
  ASSERT_TRUE(sendText(client, "abc"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  ReceiveStatus status = ReceiveStatus::kWouldBlock;
  while (status == ReceiveStatus::kWouldBlock &&
         std::chrono::steady_clock::now() < until) {
    status = receiveSome(server, buffer, sizeof(buffer), &received);
  }
  ASSERT_EQ(status, ReceiveStatus::kReceived);
  EXPECT_EQ(std::string(buffer, received), "abc");
  EXPECT_EQ(sendSome(server, "reply"), 5);

  // A half-close ends the stream but the asker is still there.
  ::shutdown(client, SHUT_WR);
  // Shares the deadline set before the first receive, so both waits together take two seconds at
  // most.
  while (status != ReceiveStatus::kEnd &&
         std::chrono::steady_clock::now() < until) {
    status = receiveSome(server, buffer, sizeof(buffer), &received);
  }
  EXPECT_EQ(status, ReceiveStatus::kEnd);
  EXPECT_FALSE(isConnectionGone(server));
  std::string reply;
  // The reply was sent before the half-close and still reaches the client, whose reading side
  // stays open.
  EXPECT_TRUE(receiveOnce(client, 2000, &reply));
  EXPECT_EQ(reply, "reply");
  closeSocket(client);
  closeSocket(server);
}

// Gone once reset by the peer or shut down here; a reply to a reset peer
// fails without a signal.
TEST(Socket, AConnectionIsGoneOnceResetOrShutDown) {
  RawListener listener;
  // Both passes use the same listener, each with a connection of its own.
  for (const bool resetByPeer : {true, false}) {
    SCOPED_TRACE(resetByPeer ? "reset by the peer" : "shut down here");
    int client = -1;
    ASSERT_EQ(connectTo("127.0.0.1", listener.port, 2000, &client),
              ConnectStatus::kConnected);
    std::uint32_t address = 0;
    const int server = acceptWithin(listener, &address);
    ASSERT_GE(server, 0);
    EXPECT_FALSE(isConnectionGone(server));
    if (resetByPeer) {
      // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
      // end.
      const linger hard{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      closeSocket(client);
      // Marks the descriptor as closed, so that the closeSocket() at the end of the pass skips it.
      // The number may already belong to something else by then.
      client = -1;
    } else {
      ::shutdown(server, SHUT_RDWR);
    }
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!isConnectionGone(server) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(isConnectionGone(server));
    if (resetByPeer) {
      // Were the signal not suppressed, this send would end the test process.
      EXPECT_EQ(sendSome(server, "late"), -1);
    }
    closeSocket(client);
    closeSocket(server);
  }
}

TEST(Socket, RecognisesDottedAddresses) {
  EXPECT_TRUE(isDottedIpv4("127.0.0.1"));
  EXPECT_TRUE(isDottedIpv4("0.0.0.0"));
  // 256 does not fit into one byte.
  EXPECT_FALSE(isDottedIpv4("127.0.0.256"));
  EXPECT_FALSE(isDottedIpv4("localhost"));
  EXPECT_FALSE(isDottedIpv4(""));
  std::string ip;
  // Dotted text is handed back as it is, without a name lookup, so this needs no resolver.
  EXPECT_TRUE(resolveIpv4("127.0.0.1", &ip));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_FALSE(resolveIpv4("", &ip));
}

TEST(Socket, WritesAddressesAsDottedQuads) {
  EXPECT_EQ(dottedQuad(0), "0.0.0.0");
  // One byte per part, highest first: 0x0a is 10, 0x00 is 0, 0xff is 255 and 0x01 is 1. The values
  // here cover parts of one, two and three digits.
  EXPECT_EQ(dottedQuad(0x0a00ff01u), "10.0.255.1");
  EXPECT_EQ(dottedQuad(0xffffffffu), "255.255.255.255");
  EXPECT_EQ(dottedQuad(0x7f000002u), "127.0.0.2");
}

}  // namespace

/*
 * Gives tests plain TCP over IPv4. The client side bounds connecting and reading by polling the
 * descriptor against a deadline, then leaves the connection blocking for its caller. The listener
 * can be stopped from another thread: a shared atomic flag and a socket shutdown together end a
 * blocked accept, while the descriptor stays open until the destructor.
 */
#include "tests/test_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/socket.h"
#include "net/wire.h"

namespace {

bool makeAddress(const std::string& ip, int port, sockaddr_in* address) {
  std::memset(address, 0, sizeof(*address));
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(port));
  // Only dotted addresses parse; a name such as "localhost" is never looked up and gives false.
  return inet_pton(AF_INET, ip.c_str(), &address->sin_addr) == 1;
}

// Waits for `events` on `fd` for at most `timeoutMs`; retries on EINTR
// with the time that is left.
bool waitFor(int fd, short events, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - Clock::now())
                          .count();
    pollfd entry{fd, events, 0};
    // Once the time is used up this still polls with 0, so a descriptor that is already ready is
    // reported as such.
    const int ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    // An error or hang-up counts as ready too; the caller learns which from its next call on the
    // socket.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

ConnectStatus connectTo(const std::string& ip, int port, int timeoutMs,
                        int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*fd < 0) return ConnectStatus::kSocketFailed;
  sockaddr_in address;
  bool connected = false;
  if (makeAddress(ip, port, &address)) {
    // A blocking connect could outlast `timeoutMs`, so the socket is non-blocking for the attempt
    // and gets its old flags back afterwards.
    const int flags = ::fcntl(*fd, F_GETFL, 0);
    ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK);
    const int rc =
        ::connect(*fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (rc == 0) {
      connected = true;
    } else if (errno == EINPROGRESS && waitFor(*fd, POLLOUT, timeoutMs)) {
      // Writable only means that the attempt has ended. SO_ERROR tells whether it succeeded or,
      // for example, was refused.
      int error = 0;
      socklen_t length = sizeof(error);
      connected =
          ::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
          error == 0;
    }
    ::fcntl(*fd, F_SETFL, flags);
  }
  if (!connected) {
    ::close(*fd);
    *fd = -1;
    return ConnectStatus::kConnectFailed;
  }
  return ConnectStatus::kConnected;
}

bool sendText(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // The kernel may take just part of the text, so the loop goes on from what was sent.
    const ssize_t n =
        ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool receiveOnce(int fd, int timeoutMs, std::string* text) {
  char buffer[wire::kMaxMessageBytes] = {};
  ssize_t n;
  do {
    // Tries without waiting first, so data that has already arrived needs no poll.
    n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (!waitFor(fd, POLLIN, timeoutMs)) return false;
    do {
      n = ::recv(fd, buffer, sizeof(buffer), 0);
    } while (n < 0 && errno == EINTR);
  }
  // 0 is end of stream. On every false result `*text` is left as it was.
  if (n <= 0) return false;
  // The bytes "ab\0cd" give "ab"; a read that starts with a zero byte gives an empty text and
  // still returns true.
  const void* zero = std::memchr(buffer, '\0', static_cast<std::size_t>(n));
  const std::size_t length =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer)
           : static_cast<std::size_t>(n);
  text->assign(buffer, length);
  return true;
}

Listener::~Listener() { closeSocket(fd_); }

Listener::Status Listener::open(const std::string& address, int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Status::kSocketFailed;
  const int yes = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in bindAddress;
  if (!makeAddress(address, port, &bindAddress) ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&bindAddress),
             sizeof(bindAddress)) != 0) {
    // The descriptor is left in fd_ on failure, and the destructor closes it.
    return Status::kBindFailed;
  }
  if (::listen(fd_, SOMAXCONN) != 0) return Status::kListenFailed;
  sockaddr_in bound;
  socklen_t length = sizeof(bound);
  // With port 0 the kernel picks the port, so the real number has to be read back.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    port_ = ntohs(bound.sin_port);
  }
  return Status::kListening;
}

int Listener::port() const { return port_; }

int Listener::accept(std::string* peerIp) {
  if (shutDown_) return -1;
  sockaddr_in peer;
  socklen_t length = sizeof(peer);
  const int fd =
      ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  // Checked again because shutdown() may have run while this call was taking a connection; that
  // connection is dropped.
  if (shutDown_) {
    ::close(fd);
    return -1;
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  *peerIp = text;
  return fd;
}

void Listener::shutdown() {
  // The flag goes first, so an accept that returns after the wake-up already sees it. Closing fd_
  // here instead could let its number be reused while another thread is still in accept.
  shutDown_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool Listener::isShutDown() const { return shutDown_; }

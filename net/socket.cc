/*
 * Turns the system's IPv4 TCP calls into a status or a count, so that callers need not read errno
 * themselves. Accepting, receiving, sending and polling start over when a signal interrupts them,
 * and a call that would have to wait is an ordinary outcome, not a failure. The address helpers
 * convert between host-order numbers, dotted text and host names. No state is kept between calls.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

AcceptStatus acceptConnection(int listenFd, int* fd, std::uint32_t* address,
                              int* error) {
  sockaddr_in from;
  while (true) {
    // accept4 overwrites the length, so it is set afresh for each try.
    socklen_t length = sizeof(from);
    *fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &length,
                    SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (*fd >= 0) {
      *address = ntohl(from.sin_addr.s_addr);
      return AcceptStatus::kAccepted;
    }
    // Besides a signal, these mean that the one waiting connection broke off before it was taken.
    // The listening socket is still good, so the next one is tried.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptStatus::kNone;
    *error = errno;
    return AcceptStatus::kFailed;
  }
}

// The capacity must be above zero: recv returns 0 for an empty buffer too, which would read as the
// peer's end of stream. `*received` is set only with kReceived.
ReceiveStatus receiveSome(int fd, char* buffer, std::size_t capacity,
                          std::size_t* received) {
  while (true) {
    const ssize_t n = ::recv(fd, buffer, capacity, 0);
    if (n > 0) {
      *received = static_cast<std::size_t>(n);
      return ReceiveStatus::kReceived;
    }
    if (n == 0) return ReceiveStatus::kEnd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return ReceiveStatus::kWouldBlock;
    }
    return ReceiveStatus::kFailed;
  }
}

long sendSome(int fd, std::string_view text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_DONTWAIT keeps this from waiting even on a blocking descriptor; MSG_NOSIGNAL turns a
    // SIGPIPE into an error return.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The send buffer is full: the count so far, possibly 0, tells the caller where to go on.
      break;
    } else {
      // Bytes sent by earlier passes are not reported once the connection fails.
      return -1;
    }
  }
  return static_cast<long>(sent);
}

bool isConnectionGone(int fd) {
  // A half-close shows as readable end of stream only; a reset, an error or
  // a shutdown here as an error or hang-up.
  pollfd entry{fd, 0, 0};
  // No events are asked for, since poll reports errors and hang-ups unasked; the zero timeout
  // makes it return at once.
  while (::poll(&entry, 1, 0) < 0) {
    if (errno != EINTR) return true;
  }
  return (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

std::string dottedQuad(std::uint32_t address) {
  char text[16];
  char* end = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned part = (address >> shift) & 0xffU;
    if (part >= 100) *end++ = static_cast<char>('0' + part / 100);
    if (part >= 10) *end++ = static_cast<char>('0' + part / 10 % 10);
    *end++ = static_cast<char>('0' + part % 10);
    if (shift > 0) *end++ = '.';
  }
  return std::string(text, end);
}

void closeSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

bool isDottedIpv4(const std::string& text) {
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool resolveIpv4(const std::string& host, std::string* ip) {
  if (isDottedIpv4(host)) {
    *ip = host;
    return true;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  // IPv4 results only, which the cast to sockaddr_in below relies on.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() ||
      ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 ||
      found == nullptr) {
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool ok =
      inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr;
  ::freeaddrinfo(found);
  if (ok) *ip = text;
  return ok;
}

long raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    // Whether the raise worked is seen by reading the limit again, so a refused raise still gives
    // the old limit.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  }
  // An unlimited value is mapped by hand, as the cast could make it negative and so look like a
  // failure.
  return limit.rlim_cur == RLIM_INFINITY ? LONG_MAX
                                         : static_cast<long>(limit.rlim_cur);
}

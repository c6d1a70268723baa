/*
 * Binds a datagram socket at the given path in the constructor and hands out one message per
 * next() call; a failed setup shows as bound() false, a failed wait as an empty string.
 */
#include "tests/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

NotifySocket::NotifySocket(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address),
                            sizeof address) == 0;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
}

std::string NotifySocket::next(int limitMs) {
  pollfd ready = {fd_, POLLIN, 0};
  if (poll(&ready, 1, limitMs) != 1) return "";
  char buffer[4096];
  // One recv takes one datagram; bytes beyond 4096 are dropped.
  const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
}

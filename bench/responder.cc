/*
 * Builds IPv4 loopback addresses and opens TCP listening sockets on them, handing back the port
 * actually bound.
 */
#include "bench/responder.h"

#include <arpa/inet.h>

#include <cstring>

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  return address;
}

// A listening socket on 127.0.0.1:`port` (0: ephemeral); -1 on failure.
int listenOn(int port, bool reusePort, bool nonBlocking, int* boundPort) {
  const int fd = ::socket(
      AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0),
      0);
  if (fd < 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // Has to come before bind: sockets can share one port only if each set this option before
  // binding.
  if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  sockaddr_in address = loopbackAddress(port);
  socklen_t length = sizeof(address);
  // getsockname overwrites address, so after a bind to port 0 it holds the port the kernel picked;
  // if a step fails, *boundPort stays unwritten.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *boundPort = ntohs(address.sin_port);
  return fd;
}

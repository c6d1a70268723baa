/*
 * Carries one exchange over a connected socket: it writes the bytes, half-closes so the peer sees
 * the end of input, then gathers the reply until the connection ends.
 */
#include "fuzz/fuzz_exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

std::string sendAndReadToClose(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close early
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // libFuzzer's timer interrupts the wait every second.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "check failed: the server ends the exchange\n");
      std::abort();
    }
    pollfd polled{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again with the time left worked out afresh, so
    // interruptions do not stretch the five seconds.
    if (::poll(&polled, 1, static_cast<int>(left.count())) != 1) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // A reset ends the reading as an orderly close does, keeping what already arrived.
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

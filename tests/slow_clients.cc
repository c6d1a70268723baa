#include "tests/slow_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

int connectFrom(const std::string& from, const std::string& ip, int port) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  return fd;
}

namespace {

using Clock = std::chrono::steady_clock;

// True when the server has closed or reset `fd`.
bool closedByServer(int fd) {
  pollfd polled{fd, POLLIN, 0};
  if (::poll(&polled, 1, 0) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0 ||
         (polled.revents & (POLLHUP | POLLERR)) != 0;
}

struct Slot {
  std::string from;
  int fd = -1;
  std::size_t next = 0;  // the next byte of the request to send
};

}  // namespace

SlowClients::SlowClients(const std::string& ip, int port, int addresses,
                         int perAddress, std::chrono::milliseconds every) {
  thread_ = std::thread([this, ip, port, addresses, perAddress, every] {
    run(ip, port, addresses, perAddress, every);
  });
}

SlowClients::~SlowClients() { stop(); }

void SlowClients::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void SlowClients::run(const std::string& ip, int port, int addresses,
                      int perAddress, std::chrono::milliseconds every) {
  // A header line that never ends: the request is never whole.
  const std::string request = "GET /api/catalogue HTTP/1.1\r\nHost: " + ip +
                              ":" + std::to_string(port) + "\r\nX-Slow: ";
  std::vector<Slot> slots;
  for (int a = 0; a < addresses; ++a) {
    for (int c = 0; c < perAddress; ++c) {
      slots.push_back(Slot{"127.0.1." + std::to_string(a + 1), -1, 0});
    }
  }
  // Each slot's byte falls at its own point of the period, spread evenly.
  const auto start = Clock::now();
  const auto step =
      std::chrono::duration_cast<std::chrono::microseconds>(every) /
      static_cast<long>(slots.empty() ? 1 : slots.size());
  for (long tick = 0; !stopping_; ++tick) {
    Slot& slot = slots[static_cast<std::size_t>(tick) % slots.size()];
    std::this_thread::sleep_until(start + step * tick);
    if (slot.fd >= 0 && closedByServer(slot.fd)) {
      ::close(slot.fd);
      slot.fd = -1;
    }
    if (slot.fd < 0) {
      slot.fd = connectFrom(slot.from, ip, port);
      slot.next = 0;
      if (slot.fd < 0) continue;
      ++opened_;
    }
    const char byte = slot.next < request.size() ? request[slot.next] : 'a';
    if (::send(slot.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
      ++slot.next;
      ++sent_;
    }
  }
  for (const Slot& slot : slots) {
    if (slot.fd >= 0) ::close(slot.fd);
  }
}

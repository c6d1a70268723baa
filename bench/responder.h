#ifndef DVM_BENCH_RESPONDER_H_
#define DVM_BENCH_RESPONDER_H_

#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "net/wire.h"

// The benchmarks' own machines: listening sockets on 127.0.0.1 served by a
// few epoll threads with a fixed reply, the least work a
// one-request-per-connection server can do.

// 127.0.0.1:`port`.
sockaddr_in loopbackAddress(int port);

// A listening socket on 127.0.0.1:`port` (0: ephemeral); -1 on failure.
int listenOn(int port, bool reusePort, bool nonBlocking, int* boundPort);

// One listening socket a responder serves, and how it answers.
struct ResponderPort {
  int listenFd;
  std::string reply;
  bool silent;  // reads, never answers, closes when the asker does
};

// Threads that each wait in epoll on their own listening sockets and the
// connections accepted from them: read once, send the fixed reply, close.
// The least work a one-request-per-connection server can do. Serves until
// destroyed.
class EpollResponder {
 public:
  explicit EpollResponder(std::vector<std::vector<ResponderPort>> perThread) {
    for (auto& ports : perThread) {
      auto lane = std::make_unique<Lane>();
      lane->epollFd = epoll_create1(EPOLL_CLOEXEC);
      lane->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_event stop{EPOLLIN, {}};
      stop.data.u64 = kStopTag;
      epoll_ctl(lane->epollFd, EPOLL_CTL_ADD, lane->stopFd, &stop);
      lane->ports = std::move(ports);
      for (std::size_t i = 0; i < lane->ports.size(); ++i) {
        epoll_event listening{EPOLLIN, {}};
        listening.data.u64 =
            kListenerTag | (static_cast<std::uint64_t>(i) << 32);
        epoll_ctl(lane->epollFd, EPOLL_CTL_ADD, lane->ports[i].listenFd,
                  &listening);
      }
      lanes_.push_back(std::move(lane));
    }
    for (auto& lane : lanes_) {
      Lane* const each = lane.get();
      each->thread = std::thread([each] {
        pthread_setname_np(pthread_self(), "responder");
        serve(*each);
      });
    }
  }
  ~EpollResponder() {
    for (auto& lane : lanes_) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n =
          ::write(lane->stopFd, &one, sizeof(one));
    }
    for (auto& lane : lanes_) {
      lane->thread.join();
      for (int fd : lane->open) ::close(fd);
      for (const ResponderPort& port : lane->ports) ::close(port.listenFd);
      ::close(lane->stopFd);
      ::close(lane->epollFd);
    }
  }
  EpollResponder(const EpollResponder&) = delete;
  EpollResponder& operator=(const EpollResponder&) = delete;

 private:
  static constexpr std::uint64_t kStopTag = 1ull << 62;
  static constexpr std::uint64_t kListenerTag = 1ull << 63;

  struct Lane {
    int epollFd = -1;
    int stopFd = -1;
    std::vector<ResponderPort> ports;
    std::unordered_set<int> open;  // registered connections
    std::thread thread;
  };

  static void serve(Lane& lane) {
    epoll_event events[256];
    char buffer[wire::kMaxMessageBytes];
    while (true) {
      const int n = epoll_wait(lane.epollFd, events, 256, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int e = 0; e < n; ++e) {
        const std::uint64_t data = events[e].data.u64;
        if (data == kStopTag) return;
        const std::size_t index = (data >> 32) & 0xffff;
        const ResponderPort& port = lane.ports[index];
        if (data & kListenerTag) {
          while (true) {
            const int fd = ::accept4(port.listenFd, nullptr, nullptr,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got > 0 && !port.silent) {
              ::send(fd, port.reply.data(), port.reply.size(), MSG_NOSIGNAL);
              ::close(fd);
            } else if (got == 0 || (got < 0 && errno != EAGAIN)) {
              ::close(fd);
            } else {
              epoll_event readable{EPOLLIN, {}};
              readable.data.u64 = (static_cast<std::uint64_t>(index) << 32) |
                                  static_cast<std::uint32_t>(fd);
              epoll_ctl(lane.epollFd, EPOLL_CTL_ADD, fd, &readable);
              lane.open.insert(fd);
            }
          }
          continue;
        }
        const int fd = static_cast<int>(data & 0xffffffffu);
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EAGAIN) continue;
        if (got > 0 && port.silent) continue;
        if (got > 0) {
          ::send(fd, port.reply.data(), port.reply.size(), MSG_NOSIGNAL);
        }
        lane.open.erase(fd);
        ::close(fd);
      }
    }
  }

  std::vector<std::unique_ptr<Lane>> lanes_;
};

#endif  // DVM_BENCH_RESPONDER_H_

#include "net/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Closes its descriptor when it goes. Not copyable.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

// Waits until `fd` is ready for `events` or `deadline` passes; false on
// expiry or error, with errno set (ETIMEDOUT on expiry).
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

ControlExchange failed(ControlExchange::Status status, int error) {
  ControlExchange exchange;
  exchange.status = status;
  exchange.failure = std::strerror(error);
  return exchange;
}

}  // namespace

ControlExchange exchangeControl(const std::string& path,
                                const std::string& request, int timeoutMs) {
  using Status = ControlExchange::Status;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs);
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return failed(Status::kNoNode, ENAMETOOLONG);
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const Descriptor socket(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return failed(Status::kNoNode, errno);
  // A full backlog refuses at once (EAGAIN): try again until the deadline.
  while (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address),
                   sizeof(address)) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return failed(Status::kNoNode, errno);
    if (Clock::now() >= deadline) return failed(Status::kNoNode, ETIMEDOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // A server that stops reading (an oversized request) still answers, so a
  // failed send goes on to read the reply.
  const std::string line = request + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(socket.get(), line.data() + sent,
                             line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitFor(socket.get(), POLLOUT, deadline)) {
        return failed(Status::kNoReply, errno);
      }
    } else {
      break;
    }
  }
  ::shutdown(socket.get(), SHUT_WR);

  ControlExchange exchange;
  char buffer[4096];
  for (;;) {
    if (!waitFor(socket.get(), POLLIN, deadline)) {
      return failed(Status::kNoReply, errno);
    }
    const ssize_t n = ::recv(socket.get(), buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return failed(Status::kNoReply, errno);
    if (n == 0) break;
    const std::size_t before = exchange.reply.size();
    exchange.reply.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = exchange.reply.find('\n', before);
    if (end != std::string::npos) {
      exchange.reply.resize(end);
      break;
    }
    if (exchange.reply.size() > kMaxControlReplyBytes) {
      return failed(Status::kNoReply, EMSGSIZE);
    }
  }
  if (exchange.reply.empty()) {
    exchange.status = Status::kNoReply;
    exchange.failure = "the node closed the connection without a reply";
    return exchange;
  }
  exchange.status = Status::kAnswered;
  return exchange;
}

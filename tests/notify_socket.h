#ifndef DVM_TESTS_NOTIFY_SOCKET_H_
#define DVM_TESTS_NOTIFY_SOCKET_H_

#include <string>

// A Unix datagram socket bound at a path, as a service manager listens for
// notifications. Not copyable; use from one thread.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }

  // The next datagram, waiting at most `limitMs`; empty when none came.
  std::string next(int limitMs = 1000);

 private:
  int fd_ = -1;
  bool bound_ = false;
};

#endif  // DVM_TESTS_NOTIFY_SOCKET_H_

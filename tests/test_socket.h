#ifndef DVM_TESTS_TEST_SOCKET_H_
#define DVM_TESTS_TEST_SOCKET_H_

#include <atomic>
#include <string>

// Blocking IPv4 TCP helpers for tests and benchmarks: a client that
// connects, sends and reads once, and a listener that accepts. Every
// function is safe to call from any thread on descriptors it is given.

enum class ConnectStatus { kConnected, kSocketFailed, kConnectFailed };

// Connects to ip:port (dotted IPv4) within `timeoutMs`; on kConnected the
// caller owns `*fd` and closes it with closeSocket.
ConnectStatus connectTo(const std::string& ip, int port, int timeoutMs,
                        int* fd);

// Sends all of `text`; a peer that has gone away is a false result, never a
// signal.
bool sendText(int fd, const std::string& text);

// One read of at most 1024 bytes within `timeoutMs`. Returns false on end
// of stream, error or expiry; otherwise the bytes read, cut before the
// first zero byte.
bool receiveOnce(int fd, int timeoutMs, std::string* text);

// A listening IPv4 socket. Owns its descriptor; not copyable.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  enum class Status { kListening, kSocketFailed, kBindFailed, kListenFailed };
  // Binds `address` (dotted IPv4; "0.0.0.0" for every local address) and
  // `port` (0 for an ephemeral port) with address reuse, and listens with the
  // system's largest backlog.
  Status open(const std::string& address, int port);

  // The bound port, once open.
  int port() const;

  // Waits for a connection; returns its descriptor and the peer's dotted
  // IPv4 address, or -1 on failure or once shutdown() was called.
  int accept(std::string* peerIp);

  // Wakes a blocked accept and makes every later one fail. Any thread.
  void shutdown();

  bool isShutDown() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> shutDown_{false};
};

#endif  // DVM_TESTS_TEST_SOCKET_H_

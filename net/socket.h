#ifndef DVM_NET_SOCKET_H_
#define DVM_NET_SOCKET_H_

#include <atomic>
#include <string>

// The one place that calls the BSD socket interface. IPv4 TCP only. Every
// function is safe to call from any thread on descriptors it is given.

// Largest request or reply that one read takes.
constexpr int kMaxMessageBytes = 1024;

enum class ConnectStatus { kConnected, kSocketFailed, kConnectFailed };

// Connects to ip:port (dotted IPv4) within `timeoutMs`; on kConnected the
// caller owns `*fd` and closes it with closeSocket.
ConnectStatus connectTo(const std::string& ip, int port, int timeoutMs,
                        int* fd);

// Sends all of `text`; a peer that has gone away is a false result, never a
// signal.
bool sendText(int fd, const std::string& text);

// One read of at most kMaxMessageBytes within `timeoutMs`. Returns false on
// end of stream, error or expiry; otherwise the bytes read, cut before the
// first zero byte.
bool receiveOnce(int fd, int timeoutMs, std::string* text);

void closeSocket(int fd);

// Raises the soft limit on open descriptors as far as the hard limit
// allows; the soft limit in force afterwards, or -1 when it cannot be read.
long raiseOpenFileLimit();

// Resolves a dotted IPv4 address or a host name to dotted IPv4 text.
bool resolveIpv4(const std::string& host, std::string* ip);

// True for a dotted IPv4 address such as "127.0.0.1".
bool isDottedIpv4(const std::string& text);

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
  // system's largest backlog, so a burst of machines is queued, not dropped.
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

#endif  // DVM_NET_SOCKET_H_

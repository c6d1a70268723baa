#ifndef DVM_NET_REQUEST_SERVER_H_
#define DVM_NET_REQUEST_SERVER_H_

#include <atomic>
#include <functional>
#include <string>

#include "net/socket.h"

// Turns one request text and the sender's dotted IPv4 address into the
// reply text. Called on the server thread only.
using RequestHandler = std::function<std::string(const std::string& request,
                                                 const std::string& peerIp)>;

// Listens on one address and port and serves connections one at a time:
// one read of at most 1024 bytes (bounded by the time limit), one reply,
// close. Owns its listening socket; not copyable.
class RequestServer {
 public:
  RequestServer(std::string listenAddress, int port, int readTimeoutMs,
                RequestHandler handler);
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Socket, bind, listen. On failure writes "Failed to create server
  // socket", "Bind failed" or "Listen failed" to standard error.
  bool open();

  // The bound port (useful when constructed with port 0).
  int port() const;

  // Serves until stop(); writes "Accept failed" for a failed accept.
  void serve();

  // Makes serve() return soon. Any thread.
  void stop();

 private:
  void serveConnection(int fd, const std::string& peerIp);

  const std::string listenAddress;
  const int requestedPort;
  const int readTimeoutMs;
  const RequestHandler handler;
  Listener listener;
  std::atomic<bool> stopping{false};
};

#endif  // DVM_NET_REQUEST_SERVER_H_

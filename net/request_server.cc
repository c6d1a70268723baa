#include "net/request_server.h"

#include <iostream>
#include <utility>

RequestServer::RequestServer(std::string listenAddress, int port,
                             int readTimeoutMs, RequestHandler handler)
    : listenAddress(std::move(listenAddress)),
      requestedPort(port),
      readTimeoutMs(readTimeoutMs),
      handler(std::move(handler)) {}

RequestServer::~RequestServer() = default;

bool RequestServer::open() {
  switch (listener.open(listenAddress, requestedPort)) {
    case Listener::Status::kListening:
      return true;
    case Listener::Status::kSocketFailed:
      std::cerr << "Failed to create server socket\n";
      return false;
    case Listener::Status::kBindFailed:
      std::cerr << "Bind failed\n";
      return false;
    case Listener::Status::kListenFailed:
      std::cerr << "Listen failed\n";
      return false;
  }
  return false;
}

int RequestServer::port() const { return listener.port(); }

void RequestServer::serve() {
  while (!stopping) {
    std::string peerIp;
    const int fd = listener.accept(&peerIp);
    if (fd < 0) {
      if (stopping || listener.isShutDown()) return;
      std::cerr << "Accept failed\n";
      continue;
    }
    serveConnection(fd, peerIp);
    closeSocket(fd);
  }
}

void RequestServer::serveConnection(int fd, const std::string& peerIp) {
  std::string request;
  if (!receiveOnce(fd, readTimeoutMs, &request)) return;
  sendText(fd, handler(request, peerIp));
}

void RequestServer::stop() {
  stopping = true;
  listener.shutdown();
}

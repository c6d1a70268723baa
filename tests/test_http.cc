#include "tests/test_http.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "net/socket.h"
#include "tests/test_socket.h"

namespace {

HttpReply parsed(const std::string& raw) {
  HttpReply reply;
  const std::size_t lineEnd = raw.find("\r\n");
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || lineEnd == std::string::npos ||
      headEnd == std::string::npos) {
    return reply;
  }
  const std::size_t blank = raw.find(' ');
  reply.status = std::atoi(raw.c_str() + blank + 1);
  reply.headers = raw.substr(lineEnd + 2, headEnd - lineEnd - 2);
  reply.body = raw.substr(headEnd + 4);
  return reply;
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  const std::string lines = "\r\n" + headers + "\r\n";
  const std::size_t at = lines.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t from = at + name.size() + 4;
  return lines.substr(from, lines.find("\r\n", from) - from);
}

HttpReply httpRaw(const std::string& ip, int port, const std::string& raw,
                  int timeoutMs) {
  int fd = -1;
  if (connectTo(ip, port, timeoutMs, &fd) != ConnectStatus::kConnected) {
    return HttpReply();
  }
  std::string got;
  if (sendText(fd, raw)) {
    // Bodies may hold zero bytes (gzip), so no receiveOnce.
    constexpr std::size_t kMaxBytes = 4 << 20;
    char buffer[16384];
    pollfd ready{fd, POLLIN, 0};
    while (got.size() < kMaxBytes && ::poll(&ready, 1, timeoutMs) == 1) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  closeSocket(fd);
  return parsed(got);
}

HttpReply httpCall(const std::string& ip, int port, const HttpCall& call) {
  std::string raw = call.method + " " + call.target + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [name, value] : call.headers) {
    raw += name + ": " + value + "\r\n";
    host = host || name == "Host";
  }
  if (!host) raw += "Host: " + ip + ":" + std::to_string(port) + "\r\n";
  if (!call.body.empty() || call.method == "POST") {
    raw += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  }
  raw += "Connection: close\r\n\r\n" + call.body;
  return httpRaw(ip, port, raw, call.timeoutMs);
}

HttpReply httpRequest(const std::string& ip, int port,
                      const std::string& target, const std::string& method,
                      int timeoutMs) {
  return httpRaw(ip, port,
                 method + " " + target + " HTTP/1.0\r\nHost: " + ip +
                     "\r\nConnection: close\r\n\r\n",
                 timeoutMs);
}

/*
 * Small blocking HTTP client for tests, plus a line search for metrics text. httpRequest sends one
 * request, gathers the reply and splits it at the first blank line; sampleOf can then pick one
 * value out of such a body.
 */
#include "service/test_http.h"

#include <cstdlib>
#include <sstream>

#include "net/socket.h"
#include "tests/test_socket.h"

HttpReply httpRequest(const std::string& ip, int port,
                      const std::string& target, const std::string& method,
                      int timeoutMs) {
  HttpReply reply;
  int fd = -1;
  if (connectTo(ip, port, timeoutMs, &fd) != ConnectStatus::kConnected) {
    return reply;
  }
  std::string raw;
  if (sendText(fd, method + " " + target + " HTTP/1.0\r\nHost: " + ip +
                       "\r\nConnection: close\r\n\r\n")) {
    std::string chunk;
    // 4 MiB. The size is tested before a read, so the last chunk may pass the limit.
    constexpr std::size_t kMaxBytes = 4 << 20;
    while (raw.size() < kMaxBytes && receiveOnce(fd, timeoutMs, &chunk)) {
      raw += chunk;
    }
  }
  closeSocket(fd);
  // For "HTTP/1.0 200 OK\r\nA: b\r\n\r\nhi", lineEnd is 15 and headEnd is 21, giving headers "A:
  // b" and body "hi".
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

std::string sampleOf(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  std::string line;
  while (std::getline(lines, line)) {
    // The space after the name stops `a` from matching the line `a_total 3`.
    if (line.size() > series.size() &&
        line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      const std::string rest = line.substr(series.size() + 1);
      // Drops an optional timestamp: "3 1700" yields "3".
      return rest.substr(0, rest.find(' '));
    }
  }
  return "";
}

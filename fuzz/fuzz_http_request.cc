// Fuzzes the pages' HTTP server: each input is sent as it is over a new
// loopback connection to one HttpServer (on libmicrohttpd, its loop and a
// worker for the posts), the sending side then shut. The handler sees only
// bodies within the limit; whatever comes back is nothing at all or one
// HTTP/1.1 answer with a status and a whole head, and it comes within a few
// seconds.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_exchange.h"
#include "net/http_server.h"
#include "net/server_loop.h"
#include "tests/test_socket.h"

namespace {

constexpr std::size_t kMaxBody = 256;

HttpAnswer answer(const HttpRequest& request) {
  check(request.body.size() <= kMaxBody, "a body within the limit");
  check(!request.method.empty(), "a method");
  HttpAnswer answer;
  answer.body = request.method + " " + request.path + " " +
                std::to_string(request.body.size()) + "\n";
  return answer;
}

// The server of the whole run, on a port of its own.
int serverPort() {
  static ServerLoop loop(1);
  static HttpServer* server = [] {
    HttpServerOptions options;
    // Short, as an input that is no whole request waits for it.
    options.requestLimit = std::chrono::milliseconds(50);
    options.writeLimit = std::chrono::milliseconds(500);
    options.maxBodyBytes = kMaxBody;
    options.maxConnections = 64;
    options.maxPerAddress = 8;
    auto* made = new HttpServer(
        loop, options, answer,
        [](const HttpRequest& request) { return request.method == "POST"; });
    std::string error;
    check(made->start("127.0.0.1", 0, &error), "the server starts");
    return made;
  }();
  return server->port();
}

// What the server sends until it closes; aborts when it keeps the
// connection past a few seconds.
std::string exchange(const std::string& request) {
  int fd = -1;
  check(connectTo("127.0.0.1", serverPort(), 5000, &fd) ==
            ConnectStatus::kConnected,
        "a connection");
  return sendAndReadToClose(fd, request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string reply =
      exchange(std::string(reinterpret_cast<const char*>(data), size));
  if (reply.empty()) return 0;
  check(reply.compare(0, 9, "HTTP/1.1 ") == 0 && reply.size() > 13 &&
            std::isdigit(static_cast<unsigned char>(reply[9])) &&
            std::isdigit(static_cast<unsigned char>(reply[10])) &&
            std::isdigit(static_cast<unsigned char>(reply[11])) &&
            reply[12] == ' ',
        "an HTTP/1.1 status line");
  check(reply.find("\r\n\r\n") != std::string::npos, "a whole head");
  return 0;
}

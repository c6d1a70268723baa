#ifndef DVM_NET_HTTP_SERVER_H_
#define DVM_NET_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/server_loop.h"

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One HTTP request as a handler sees it: the method, the target's path
// (without its query, percent-decoded), the header lines, the body and the
// client's address.
struct HttpRequest {
  std::string method;
  std::string path;
  HttpHeaders headers;
  std::string body;
  std::string client;

  // The value of the header `name` (in any case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// One HTTP answer: status, content type and body, and extra header lines.
struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  HttpHeaders headers;
};

// Answers one request. Called on the loop thread, where it must not block,
// or on a worker for a request that the server's `blocking` picks.
using HttpHandler = std::function<HttpAnswer(const HttpRequest&)>;

struct HttpServerOptions {
  // From the accept to the last byte of the request (head and body).
  std::chrono::milliseconds requestLimit{2000};
  // From the answer to its last byte sent.
  std::chrono::milliseconds writeLimit{2000};
  std::size_t maxHeadBytes = 8192;
  // A larger body is answered 413 unread.
  std::size_t maxBodyBytes = 0;
  // Connections open at once, and from one client address (0: no limit of
  // its own). Past either, the oldest connection that has not sent its
  // request line is closed for the new one; past the first, else the
  // oldest still sending its request; else the new one is refused.
  std::size_t maxConnections = 512;
  std::size_t maxPerAddress = 0;
  // Header lines on every answer.
  HttpHeaders headers;
  // A handler's answer of at least this many bytes goes gzip-compressed to
  // a client whose Accept-Encoding takes gzip (0: none is compressed).
  std::size_t gzipMinBytes = 0;
};

// An HTTP/1.1 server on libmicrohttpd, driven by a ServerLoop: one request
// per connection, every answer with "Connection: close". A connection
// waiting for its client holds no thread, so idle or slow clients keep
// nobody else waiting; each has the request limit to send its request.
// `blocking` (when set) picks the requests answered on a worker thread;
// the rest are answered on the loop. start() and stop() from one thread
// other than the loop's. Not copyable.
class HttpServer {
 public:
  // `loop` must outlive the server.
  HttpServer(ServerLoop& loop, HttpServerOptions options, HttpHandler handler,
             std::function<bool(const HttpRequest&)> blocking = nullptr);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The connections the library is let admit with a cap of
  // `maxConnections`: twice the cap and 16 more, since those this server
  // has shut stay open until the library reads them again.
  static std::size_t libraryConnections(std::size_t maxConnections);
  // The most descriptors one server holds with that cap: its listening
  // socket, the library's event set and wake-up pipe, the connections it
  // admits, and one accepted past those and closed at once.
  static long mostDescriptors(std::size_t maxConnections);

  // Listens on `address` (IPv4 or IPv6) at `port` (0: any free port) and
  // serves. False, with the reason alone in `*error` ("Address already in
  // use"), when it cannot. Once.
  bool start(const std::string& address, int port, std::string* error);
  // The port bound; 0 before start().
  int port() const { return port_; }
  // Stops accepting at once (the port is closed), closes the connections
  // still sending their request and returns once the answers under way
  // are sent, each within the write limit. Idempotent.
  void stop();

 private:
  class Daemon;

  ServerLoop& loop_;
  const HttpServerOptions options_;
  const HttpHandler handler_;
  const std::function<bool(const HttpRequest&)> blocking_;
  std::shared_ptr<Daemon> daemon_;
  int port_ = 0;
};

#endif  // DVM_NET_HTTP_SERVER_H_

#ifndef DVM_SERVICE_METRICS_SERVER_H_
#define DVM_SERVICE_METRICS_SERVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One HTTP answer: status, content type and body, and extra header lines.
struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a GET or HEAD of `path` (the target without its query). Called
// on the server's worker threads, several at once.
using HttpHandler = std::function<HttpAnswer(const std::string& path)>;

struct MetricsServerOptions {
  int threads = 4;
  // Time a client has in all to send its request head and take the
  // answer.
  std::chrono::milliseconds requestLimit{2000};
  std::size_t maxRequestBytes = 8192;
  // Connections open at once; past it the oldest is closed for the newest.
  std::size_t maxConnections = 512;
};

// A small HTTP/1.1 server: one request per connection, answered and then
// closed. Sockets wait without holding a thread, so idle or slow clients
// cannot keep the workers from others; each has the request limit to
// finish. stop() and the destructor return at once, leaving no thread.
// Not copyable; start and stop from one thread.
class MetricsServer {
 public:
  MetricsServer(HttpHandler handler, MetricsServerOptions options = {});
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on `address` (IPv4 or IPv6) at `port` (0: any free port) and
  // serves. Throws std::runtime_error("cannot serve metrics on ADDR:PORT:
  // reason") when it cannot. Call at most once.
  void start(const std::string& address, int port);
  // The port bound; 0 before start().
  int port() const { return port_; }
  void stop();

 private:
  struct Running;

  const HttpHandler handler_;
  const MetricsServerOptions options_;
  std::unique_ptr<Running> running_;
  int port_ = 0;
};

#endif  // DVM_SERVICE_METRICS_SERVER_H_

#ifndef DVM_SERVICE_METRICS_SERVER_H_
#define DVM_SERVICE_METRICS_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "net/http_server.h"
#include "net/server_loop.h"

// Answers a GET or HEAD of `path` (the target without its query). Called
// on the loop thread; must not block.
using MetricsHandler = std::function<HttpAnswer(const std::string& path)>;

struct MetricsServerOptions {
  // Time a client has in all to send its request head, and again to take
  // the answer.
  std::chrono::milliseconds requestLimit{2000};
  std::size_t maxRequestBytes = 8192;
  // Connections open at once; past it the oldest still sending its request
  // is closed for the newest.
  std::size_t maxConnections = 512;
  // Answers of this size and more go gzip-compressed to the clients that
  // take gzip (Prometheus always does): a scrape, never /healthz's "ok".
  std::size_t gzipMinBytes = 1024;
};

// The HTTP endpoint of /metrics and /healthz: GET and HEAD only, one
// request per connection, large answers gzip-compressed when asked. Idle or
// slow clients hold no thread and are cut off at the request limit. stop()
// and the destructor return at once. Not copyable; start and stop from one
// thread, not the loop's.
class MetricsServer {
 public:
  // `loop` must outlive the server.
  MetricsServer(ServerLoop& loop, MetricsHandler handler,
                MetricsServerOptions options = {});
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on `address` (IPv4 or IPv6) at `port` (0: any free port) and
  // serves. Throws std::runtime_error("cannot serve metrics on ADDR:PORT:
  // reason") when it cannot. Call at most once.
  void start(const std::string& address, int port);
  // The port bound; 0 before start().
  int port() const { return http_.port(); }
  void stop() { http_.stop(); }

 private:
  HttpServer http_;
};

#endif  // DVM_SERVICE_METRICS_SERVER_H_

/*
 * Fits the general HTTP server to the metrics endpoint. The options are translated once, at
 * construction; each request then passes a method check before the handler sees its path.
 */
#include "service/metrics_server.h"

#include <stdexcept>
#include <utility>

namespace {

HttpServerOptions httpOptions(const MetricsServerOptions& options) {
  HttpServerOptions http;
  http.requestLimit = options.requestLimit;
  // One limit covers both phases separately, so at the default 2000 ms a connection may last about
  // 4 seconds.
  http.writeLimit = options.requestLimit;
  http.maxHeadBytes = options.maxRequestBytes;
  http.maxConnections = options.maxConnections;
  http.gzipMinBytes = options.gzipMinBytes;
  http.headers = {{"Cache-Control", "no-store"}};
  return http;
}

HttpAnswer routed(const MetricsHandler& handler, const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    HttpAnswer answer;
    answer.status = 405;
    answer.body = "only GET and HEAD\n";
    answer.headers.emplace_back("Allow", "GET, HEAD");
    return answer;
  }
  // The handler isn't told GET from HEAD, so it answers both alike.
  return handler(request.path);
}

}  // namespace

MetricsServer::MetricsServer(ServerLoop& loop, MetricsHandler handler,
                             MetricsServerOptions options)
    : http_(loop, httpOptions(options),
            [handler = std::move(handler)](const HttpRequest& request) {
              return routed(handler, request);
            }) {}

void MetricsServer::start(const std::string& address, int port) {
  std::string error;
  if (http_.start(address, port, &error)) return;
  // A colon marks IPv6, bracketed to keep the port distinct: "::1" and 9090 give "[::1]:9090".
  const std::string where =
      (address.find(':') == std::string::npos ? address : "[" + address + "]") +
      ":" + std::to_string(port);
  throw std::runtime_error("cannot serve metrics on " + where + ": " + error);
}

#ifndef DVM_SERVICE_TEST_HTTP_H_
#define DVM_SERVICE_TEST_HTTP_H_

#include <string>

// One HTTP reply as a test sees it; status 0 when none came.
struct HttpReply {
  int status = 0;
  std::string headers;  // the header lines, without the status line
  std::string body;
};

// Sends one HTTP/1.0 `method` request for `target` (path and query) to
// ip:port on loopback and reads the reply until the server closes, each read
// bounded by `timeoutMs`. Any thread.
HttpReply httpRequest(const std::string& ip, int port,
                      const std::string& target,
                      const std::string& method = "GET", int timeoutMs = 5000);

// The value of the sample whose name and labels are exactly `series` (e.g.
// dvm_sales_total{item="01"}) in a text exposition; empty when absent.
std::string sampleOf(const std::string& exposition, const std::string& series);

#endif  // DVM_SERVICE_TEST_HTTP_H_

#ifndef DVM_TESTS_TEST_HTTP_H_
#define DVM_TESTS_TEST_HTTP_H_

#include <string>

#include "net/http_server.h"

// One HTTP reply as a test sees it; status 0 when none came.
struct HttpReply {
  int status = 0;
  std::string headers;  // the header lines, without the status line
  std::string body;

  // The value of the header `name` (exactly as written); empty when absent.
  std::string header(const std::string& name) const;
};

// One HTTP/1.1 request: "Host: IP:PORT" unless `headers` name a Host, a
// Content-Length for the body, and "Connection: close".
struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  HttpHeaders headers;
  std::string body;
  int timeoutMs = 5000;
};

// Sends `call` to ip:port and reads the reply until the server closes, each
// read bounded by the call's time. Any thread.
HttpReply httpCall(const std::string& ip, int port, const HttpCall& call);
// Sends `raw` as it is and reads the reply as httpCall does.
HttpReply httpRaw(const std::string& ip, int port, const std::string& raw,
                  int timeoutMs = 5000);
// One HTTP/1.0 `method` request for `target` (path and query), with
// "Host: IP".
HttpReply httpRequest(const std::string& ip, int port,
                      const std::string& target,
                      const std::string& method = "GET", int timeoutMs = 5000);

#endif  // DVM_TESTS_TEST_HTTP_H_

#ifndef DVM_SERVICE_TEST_PROMETHEUS_H_
#define DVM_SERVICE_TEST_PROMETHEUS_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/process.h"

// Where Debian's prometheus package puts the server.
inline constexpr const char* kPrometheusBinary = "/usr/bin/prometheus";

// A Prometheus server for one test: listens on a loopback port, keeps its
// data in a temporary directory and scrapes `target` (host:port of a
// /metrics endpoint) every second, evaluating the rules of `ruleFiles`
// every second. Stopped (SIGTERM, then SIGKILL) when
// destroyed. Not copyable; use from the starting thread.
class PrometheusServer {
 public:
  // Throws std::runtime_error, with the server's own output, when it does
  // not become ready within 30 seconds.
  explicit PrometheusServer(const std::string& target,
                            const std::vector<std::string>& ruleFiles = {});
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  int port() const { return port_; }

  // The samples an instant query returns, keyed by the value of `label`
  // ("" when a sample has none). Empty when the query fails.
  std::map<std::string, double> query(const std::string& promql,
                                      const std::string& label) const;

 private:
  bool start(int port);

  const std::string target_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

// What one query must return: a value for each value of `label`.
struct ScrapeExpectation {
  std::string promql;
  std::string label;
  std::map<std::string, double> values;
};

// Starts a PrometheusServer scraping `target` and waits at most `limit`
// until every expectation holds. Returns "" when they did, otherwise what
// the queries last returned, as text for a failure message.
std::string scrapeUntil(const std::string& target,
                        const std::vector<ScrapeExpectation>& expectations,
                        std::chrono::seconds limit,
                        const std::vector<std::string>& ruleFiles = {});

#endif  // DVM_SERVICE_TEST_PROMETHEUS_H_

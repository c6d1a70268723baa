/*
 * Runs a real Prometheus as a child process and asks it questions over its HTTP API. The
 * constructor writes the configuration, then tries up to three ports; start launches the child and
 * polls until it is ready, and only then is port_ set for query to use. scrapeUntil builds on
 * this: it owns one server and repeats the whole set of queries until the answers match or time
 * runs out.
 */
#include "service/test_prometheus.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "service/test_http.h"
#include "tests/fake_peer.h"

namespace {

// Query text as a URL's query component.
std::string percentEncoded(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // Goes byte by byte, so UTF-8 text works. The unsigned type keeps isalnum defined and the table
  // index non-negative for bytes above 127. `{` is 0x7B and becomes %7B.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

PrometheusServer::PrometheusServer(const std::string& target,
                                   const std::vector<std::string>& ruleFiles)
    : target_(target) {
  std::string rules;
  if (!ruleFiles.empty()) {
    rules = "rule_files:\n";
    for (const std::string& file : ruleFiles) rules += "  - '" + file + "'\n";
  }
  // Written once for the three attempts: the listening port is passed on the command line, not
  // here.
  writeFile(dir_.file("prometheus.yml"),
            "global:\n"
            "  scrape_interval: 1s\n"
            "  scrape_timeout: 1s\n"
            "  evaluation_interval: 1s\n" +
                rules +
                "scrape_configs:\n"
                "  - job_name: dvm\n"
                "    static_configs:\n"
                "      - targets: ['" +
                target_ + "']\n");
  // A port below the ephemeral range may still be taken by the time the
  // server binds it: then another is tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start(closedPort())) return;
  }
  throw std::runtime_error("prometheus did not become ready:\n" +
                           (server_ ? server_->errors() : std::string()));
}

PrometheusServer::~PrometheusServer() {
  // Stopped before the members are destroyed, because the server uses files in dir_ while it runs.
  if (server_ != nullptr) server_->stop(5000);
}

// Each attempt has its own 30-second deadline. False means the child exited or never answered as
// ready.
bool PrometheusServer::start(int port) {
  // A child left from an earlier attempt must be gone first, since the new one uses the same data
  // directory and output files.
  if (server_ != nullptr) server_->stop(5000);
  ChildLaunch launch;
  launch.argv = {kPrometheusBinary,
                 "--config.file=" + dir_.file("prometheus.yml"),
                 "--storage.tsdb.path=" + dir_.file("data"),
                 "--web.listen-address=127.0.0.1:" + std::to_string(port),
                 "--log.level=warn"};
  launch.stdoutPath = dir_.file("prometheus.out");
  launch.stderrPath = dir_.file("prometheus.err");
  server_ = std::make_unique<ChildProcess>(launch);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // A server that cannot bind its port exits, so the constructor can move on to another port
    // without waiting for the deadline.
    if (server_->hasExited()) return false;
    if (httpRequest("127.0.0.1", port, "/-/ready", "GET", 1000).status == 200) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::map<std::string, double> PrometheusServer::query(
    const std::string& promql, const std::string& label) const {
  std::map<std::string, double> values;
  const HttpReply reply = httpRequest(
      "127.0.0.1", port_, "/api/v1/query?query=" + percentEncoded(promql));
  if (reply.status != 200) return values;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends in the empty result below.
  const nlohmann::json answer =
      nlohmann::json::parse(reply.body, nullptr,
                            /*allow_exceptions=*/false);
  if (!answer.is_object() || answer.value("status", "") != "success") {
    return values;
  }
  for (const nlohmann::json& sample : answer["data"]["result"]) {
    const nlohmann::json& metric = sample["metric"];
    const std::string key = metric.contains(label)
                                ? metric[label].get<std::string>()
                                : std::string();
    // A sample's value is a pair of time and number, the number being a string, hence index 1 and
    // strtod. Samples that share a label value overwrite each other, and the last one stays.
    values[key] =
        std::strtod(sample["value"][1].get<std::string>().c_str(), nullptr);
  }
  return values;
}

std::string scrapeUntil(const std::string& target,
                        const std::vector<ScrapeExpectation>& expectations,
                        std::chrono::seconds limit,
                        const std::vector<std::string>& ruleFiles) {
  PrometheusServer prometheus(target, ruleFiles);
  // The clock starts after the constructor has returned, so server start-up does not use up
  // `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::ostringstream seen;
  while (true) {
    // Cleared each round, so a failure shows only the latest answers.
    seen.str("");
    bool all = true;
    for (const ScrapeExpectation& expected : expectations) {
      const std::map<std::string, double> got =
          prometheus.query(expected.promql, expected.label);
      // No early exit on a mismatch: the remaining queries still run, so the report covers them
      // too. Extra keys count as a mismatch.
      if (got != expected.values) all = false;
      seen << expected.promql << ":";
      for (const auto& [key, value] : got) seen << " " << key << "=" << value;
      seen << "\n";
    }
    if (all) return "";
    // Checked after a full round, so the queries run at least once even with a zero limit.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return "not seen within " + std::to_string(limit.count()) +
         " s; last seen:\n" + seen.str();
}

/*
 * Has a real Prometheus, driven through scrapeUntil, scrape an endpoint filled by a Metrics
 * object, and waits until given queries return the expected samples. One test goes through the
 * object's own endpoint and loads the alert rules from the source tree; the other puts a thousand
 * machines behind a separate HTTP server to watch the gzip scrape. Both skip themselves when the
 * Prometheus binary cannot be run.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "domain/mutex.h"
#include "net/http_server.h"
#include "service/metrics.h"
#include "service/metrics_server.h"
#include "service/test_http.h"
#include "service/test_prometheus.h"
#include "tests/test_loop.h"

// A real Prometheus scrapes the endpoint and evaluates the shipped alerting
// rules against the real series: item 03 is sold out, 01 is at its low
// level, nothing else is wrong.
TEST(PrometheusScrape, ServerScrapesTheEndpointAndTheShippedAlertsTakeIt) {
  if (access(kPrometheusBinary, X_OK) != 0) {
    GTEST_SKIP() << kPrometheusBinary
                 << " is absent (scripts/setup.sh test installs it)";
  }
  Metrics metrics("1.2.3");
  metrics.serve(testServerLoop(), "127.0.0.1", 0);
  // Item 01 has 6 units with a low level of 8, so it is low; item 03 has 0 and is sold out. Item
  // 03 is also below its low level of 2, but the expected DvmItemLow names item 01 alone.
  metrics.setMachineSource([] {
    MachineView view;
    view.machine = 7;
    view.items = {{"01", "콜라", 1500, 6, 1, 8},
                  {"02", "사이다", 1400, 8, 0, {}},
                  {"03", "물", 700, 0, 0, 2}};
    view.peers = {2};
    return view;
  });
  metrics.addHealthCheck([] { return Status::Ok(); });
  for (const char* item : {"01", "02", "01"}) {
    Event sale(EventKind::kSale);
    sale.item = item;
    sale.units = 1;
    sale.value = 1500;
    metrics.onEvent(sale);
  }

  const std::string target = "127.0.0.1:" + std::to_string(metrics.port());
  // Each entry is a query, the label that tells its samples apart, and the value wanted for each
  // label value.
  EXPECT_EQ(
      scrapeUntil(
          target,
          {{"dvm_units_on_hand", "item", {{"01", 6}, {"02", 8}, {"03", 0}}},
           {"dvm_units_held", "item", {{"01", 1}, {"02", 0}, {"03", 0}}},
           {"dvm_sales_total", "item", {{"01", 2}, {"02", 1}, {"03", 0}}},
           {"dvm_item_info", "name", {{"콜라", 1}, {"사이다", 1}, {"물", 1}}},
           {"dvm_machine_info", "machine", {{"7", 1}}},
           {"up", "job", {{"dvm", 1}}},
           {"ALERTS", "alertname", {{"DvmItemSoldOut", 1}, {"DvmItemLow", 1}}},
           {"ALERTS{alertname=\"DvmItemLow\"}", "item", {{"01", 1}}}},
          std::chrono::seconds(30),
          {std::string(DVM_SOURCE_DIR) +
           "/packaging/prometheus/dvm-alerts.yml"}),
      "");
}

// Prometheus asks for gzip; the scrape of a node with 1,000 listed machines
// goes compressed, with the metrics server's threshold, and every series
// arrives.
TEST(PrometheusScrape, ServerTakesTheGzipScrapeOfAThousandMachines) {
  if (access(kPrometheusBinary, X_OK) != 0) {
    GTEST_SKIP() << kPrometheusBinary
                 << " is absent (scripts/setup.sh test installs it)";
  }
  Metrics metrics("1.2.3");
  metrics.setMachineSource([] {
    MachineView view;
    view.machine = 1;
    view.items = {{"01", "콜라", 1500, 6, 1, {}}};
    for (int peer = 2; peer <= 1001; ++peer) view.peers.push_back(peer);
    return view;
  });
  for (int peer = 2; peer <= 1001; ++peer) {
    Event exchange(EventKind::kPeerExchange);
    exchange.peer = peer;
    // Peers 2 to 1001 split evenly: 500 even ones answer and 500 odd ones stay silent, which gives
    // the sum of 500 and the 500 last-success times expected below. Peer 1001 is odd, hence its
    // silent count of 1.
    exchange.result =
        peer % 2 == 0 ? EventResult::kAnswered : EventResult::kSilent;
    metrics.onEvent(exchange);
  }
  Mutex mutex;
  std::string acceptEncoding;  // under `mutex`, as Prometheus sent it
  HttpServerOptions options;
  // Takes the default threshold of the metrics server, so this plain server decides on compression
  // by the same size.
  options.gzipMinBytes = MetricsServerOptions().gzipMinBytes;
  // The handler captures the locals above by reference; declared after them, the server is
  // destroyed first. Using a separate server lets the handler record the request header, and the
  // lock is released before the exposition is built.
  HttpServer server(testServerLoop(), options, [&](const HttpRequest& request) {
    {
      MutexLock lock(mutex);
      acceptEncoding = request.header("Accept-Encoding");
    }
    HttpAnswer answer;
    answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
    answer.body = metrics.exposition();
    return answer;
  });
  std::string error;
  ASSERT_TRUE(server.start("127.0.0.1", 0, &error)) << error;

  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(
      scrapeUntil(
          target,
          {{"count(dvm_peer_up)", "", {{"", 1000}}},
           {"sum(dvm_peer_up)", "", {{"", 500}}},
           {"count(dvm_peer_last_success_timestamp_seconds)", "", {{"", 500}}},
           {"dvm_peer_failures_total{peer=\"1001\"}",
            "result",
            {{"silent", 1}}},
           {"up", "job", {{"dvm", 1}}}},
          std::chrono::seconds(30)),
      "");
  std::string asked;
  {
    MutexLock lock(mutex);
    asked = acceptEncoding;
  }
  EXPECT_NE(asked.find("gzip"), std::string::npos) << asked;
  // What this server answers to that.
  HttpCall call;
  call.target = "/metrics";
  // Repeats the header value Prometheus itself sent, so the check covers the encoding it would be
  // given.
  call.headers = {{"Accept-Encoding", asked}};
  const HttpReply reply = httpCall("127.0.0.1", server.port(), call);
  EXPECT_EQ(reply.header("Content-Encoding"), "gzip");
  EXPECT_GT(reply.body.size(), 1000u);
  EXPECT_LT(reply.body.size(), 128u * 1024);
}

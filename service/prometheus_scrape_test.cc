#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "service/metrics.h"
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

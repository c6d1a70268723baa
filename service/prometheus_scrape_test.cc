#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "service/metrics.h"
#include "service/test_prometheus.h"

TEST(PrometheusScrape, ServerScrapesUnitsAndSalesFromTheEndpoint) {
  if (access(kPrometheusBinary, X_OK) != 0) {
    GTEST_SKIP() << kPrometheusBinary
                 << " is absent (scripts/setup.sh test installs it)";
  }
  Metrics metrics("1.2.3");
  metrics.serve("127.0.0.1", 0);
  metrics.setUnitsSource([] {
    return std::vector<ItemUnits>{{"01", 6, 1}, {"02", 8, 0}};
  });
  for (const char* item : {"01", "02", "01"}) {
    Event sale(EventKind::kSale);
    sale.item = item;
    sale.units = 1;
    sale.value = 1500;
    metrics.onEvent(sale);
  }

  const std::string target = "127.0.0.1:" + std::to_string(metrics.port());
  EXPECT_EQ(scrapeUntil(target,
                        {{"dvm_units_on_hand", "item", {{"01", 6}, {"02", 8}}},
                         {"dvm_units_held", "item", {{"01", 1}, {"02", 0}}},
                         {"dvm_sales_total", "item", {{"01", 2}, {"02", 1}}},
                         {"up", "job", {{"dvm", 1}}}},
                        std::chrono::seconds(30)),
            "");
}

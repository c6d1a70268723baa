/*
 * Joins report fields into text by plain concatenation and reads such text back into a map through
 * forEachPair. Values go in unescaped, so a code or name must not contain ';', while ':' inside a
 * value survives reading.
 */
#include "core/stock_report.h"

#include <string_view>

#include "domain/pairs.h"

std::string writeThisReport(const std::string& itemCode, int totalPrice,
                            const std::string& itemName, int count) {
  return "flag:this;item_code:" + itemCode +
         ";total_price:" + std::to_string(totalPrice) +
         ";item_name:" + itemName + ";count:" + std::to_string(count);
}

std::string writeOtherReport(const std::string& itemCode, int count, int x,
                             int y, int target) {
  return "flag:other;item_code:" + itemCode +
         ";count:" + std::to_string(count) + ";x:" + std::to_string(x) +
         ";y:" + std::to_string(y) + ";target: " + std::to_string(target);
}

std::string writeNotAvailableReport(const std::string& itemCode) {
  return "flag:not_available;item_code:" + itemCode;
}

std::map<std::string, std::string> parseStockReport(const std::string& text) {
  std::map<std::string, std::string> entries;
  forEachPair(text, [&entries](std::string_view key, std::string_view value) {
    // Assigning through operator[] lets a later duplicate overwrite: "a:1;a:2" leaves a = "2". The
    // views are copied into strings the map owns.
    entries[std::string(key)].assign(value);
  });
  return entries;
}

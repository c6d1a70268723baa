#ifndef DVM_CORE_STOCK_REPORT_H_
#define DVM_CORE_STOCK_REPORT_H_

#include <map>
#include <string>

// Writers and reader of the stock report, the text that DVM::queryStocks
// returns: "key:value" pieces joined by ';' with no final ';'.

// flag:this;item_code:C;total_price:T;item_name:N;count:K
std::string writeThisReport(const std::string& itemCode, int totalPrice,
                            const std::string& itemName, int count);
// flag:other;item_code:C;count:K;x:X;y:Y;target: D
std::string writeOtherReport(const std::string& itemCode, int count, int x,
                             int y, int target);
// flag:not_available;item_code:C
std::string writeNotAvailableReport(const std::string& itemCode);

// One entry per distinct key (the later piece wins), values untrimmed;
// malformed pieces are skipped. Never fails.
std::map<std::string, std::string> parseStockReport(const std::string& text);

#endif  // DVM_CORE_STOCK_REPORT_H_

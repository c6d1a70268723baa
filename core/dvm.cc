#include "core/dvm.h"

#include <climits>

#include "core/state_store.h"
#include "core/stock_report.h"

namespace {

Item probeFor(const std::string& code) { return Item(code, "", 0); }

}  // namespace

DVMNotFoundException::DVMNotFoundException(int dvmId)
    : std::runtime_error("DVM not found with ID: " + std::to_string(dvmId)) {}

DVMNotFoundException::~DVMNotFoundException() = default;

DVM::DVM(int dvmId, Location location, std::map<Item, int> stocks,
         std::list<Item> items, std::list<Sale> sales,
         std::list<OtherDVM> otherDvms, StateStore* store)
    : dvmId(dvmId),
      location(location),
      stocks(stocks),
      items(items),
      sales(sales),
      otherDvms(otherDvms),
      store(store) {}

DVM::~DVM() = default;

std::map<Item, int>::iterator DVM::findStockLocked(const std::string& code) {
  return stocks.find(probeFor(code));
}

std::map<Item, int>::const_iterator DVM::findStockLocked(
    const std::string& code) const {
  return stocks.find(probeFor(code));
}

void DVM::storeSaleLocked(const Sale& sale, const std::string* code,
                          int units) {
  if (store == nullptr) return;
  const auto number = static_cast<std::int64_t>(sales.size()) + 1;
  if (!store->recordSale(number, sale, code, units)) {
    throw std::runtime_error("State write failed");
  }
}

Item DVM::findItem(const std::string& code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = findStockLocked(code);
  if (entry == stocks.end()) throw std::runtime_error("Item not found");
  return entry->first;
}

void DVM::decreaseStock(const std::string& code, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = findStockLocked(code);
  if (entry == stocks.end() || entry->second < count) {
    throw std::runtime_error("Insufficient stock");
  }
  entry->second -= count;
}

std::string DVM::queryItems() const {
  std::string text;
  for (const Item& item : items) text += item.printItem() + "\n";
  return text;
}

std::string DVM::queryStocks(std::string itemCode, int count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = findStockLocked(itemCode);
    if (entry != stocks.end() && entry->second >= count) {
      return writeThisReport(itemCode, entry->first.calculatePrice(count),
                             entry->first.printItem(), count);
    }
  }
  const OtherDVM* chosen = nullptr;
  int bestDistance = INT_MAX;
  for (const OtherDVM& other : otherDvms) {
    const CheckStockRequest request{itemCode, count};
    const CheckStockResponse response =
        other.findAvailableStocks(request, dvmId);
    if (response.itemNum <= 0) continue;
    const int distance = location.calculateDistance(other.getLocation());
    if (distance < bestDistance) {
      bestDistance = distance;
      chosen = &other;
    }
  }
  if (chosen == nullptr) return writeNotAvailableReport(itemCode);
  return writeOtherReport(itemCode, count, chosen->getLocation().getX(),
                          chosen->getLocation().getY(), chosen->getDvmId());
}

void DVM::checkUnits(std::map<Item, int>::const_iterator entry, int count) {
  if (entry->second < count) throw std::runtime_error("Insufficient stock");
}

void DVM::sellLocked(std::map<Item, int>::iterator entry, Sale sale) {
  const int count = sale.getItemNum();
  storeSaleLocked(sale, &entry->first.code, entry->second - count);
  entry->second -= count;
  sales.push_back(std::move(sale));
}

void DVM::requestOrder(SaleRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = findStockLocked(request.itemCode);
  if (entry == stocks.end()) throw std::runtime_error("Item not found");
  request.item = entry->first;
  checkUnits(entry, request.itemNum);
  sellLocked(entry, Sale::createStandaloneSale(request));
}

std::pair<Location, std::string> DVM::requestOrder(int targetId,
                                                   SaleRequest request) {
  request.item = findItem(request.itemCode);
  auto [sale, code] = Sale::createSaleForDvm(request, targetId);
  for (const OtherDVM& other : otherDvms) {
    if (other.getDvmId() != targetId) continue;
    const askPrepaymentRequest ask{request.itemCode, request.itemNum, code};
    const askPrepaymentResponse answer = other.askForPrepayment(ask, dvmId);
    if (!answer.availability) {
      throw std::runtime_error("Prepayment not available");
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      storeSaleLocked(sale, nullptr, 0);
      sales.push_back(std::move(sale));
    }
    return {other.getLocation(), code};
  }
  throw DVMNotFoundException(targetId);
}

void DVM::saveSaleFromOther(std::string itemCode, int itemNum,
                            std::string certCode) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = findStockLocked(itemCode);
  if (entry == stocks.end()) throw std::runtime_error("Item not found");
  checkUnits(entry, itemNum);
  SaleRequest request{itemCode, itemNum, entry->first};
  sellLocked(entry,
             Sale::createSaleUsingCertCode(request, std::move(certCode)));
}

bool DVM::processPrepaidItem(std::string code) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t number = 0;
  for (Sale& sale : sales) {
    ++number;
    const Prepayment* prepayment = sale.getPrepayment();
    if (prepayment == nullptr) continue;
    const int collectAt = prepayment->getDvmId();
    if (collectAt != 0 && collectAt != dvmId) continue;
    if (store != nullptr) {
      Prepayment trial(*prepayment);
      if (!trial.isCertificationCode(code)) continue;
      if (!store->recordRedemption(number)) {
        throw std::runtime_error("State write failed");
      }
    }
    if (sale.receivePrepaidItem(code)) return true;
  }
  return false;
}

bool DVM::isAvailableHere(const std::string& code, int count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = findStockLocked(code);
  return entry != stocks.end() && entry->second >= count;
}

bool DVM::isKnownPeer(const std::string& srcId, const std::string& ip) const {
  for (const OtherDVM& other : otherDvms) {
    if (srcId == "M" + std::to_string(other.getDvmId()) &&
        ip == other.getIp()) {
      return true;
    }
  }
  return false;
}

int DVM::getDvmId() const { return dvmId; }

const Location& DVM::getLocation() const { return location; }

const std::list<OtherDVM>& DVM::getOtherDvms() const { return otherDvms; }

int DVM::unitsOf(const std::string& code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = findStockLocked(code);
  return entry == stocks.end() ? -1 : entry->second;
}

std::map<Item, int> DVM::stockSnapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stocks;
}

std::list<Sale> DVM::salesSnapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sales;
}

#include "core/dvm.h"

#include "core/state_store.h"

namespace {

Item probeFor(const std::string& code) { return Item(code, "", 0); }

// The exception that the throwing operations raise for a failed `status`.
[[noreturn]] void throwFor(OrderStatus status, int dvmId) {
  switch (status) {
    case OrderStatus::kUnknownItem:
      throw std::runtime_error("Item not found");
    case OrderStatus::kShort:
      throw std::runtime_error("Insufficient stock");
    case OrderStatus::kStoreFailed:
      throw std::runtime_error("State write failed");
    case OrderStatus::kUnknownMachine:
      throw DVMNotFoundException(dvmId);
    default:
      throw std::runtime_error("Prepayment not available");
  }
}

OrderResult failed(OrderStatus status) {
  OrderResult result;
  result.status = status;
  return result;
}

}  // namespace

DVMNotFoundException::DVMNotFoundException(int dvmId)
    : std::runtime_error("DVM not found with ID: " + std::to_string(dvmId)) {}

DVMNotFoundException::~DVMNotFoundException() = default;

DVM::DVM(int dvmId, Location location, std::map<Item, int> stocks,
         std::list<Item> items, std::list<Sale> sales,
         std::list<OtherDVM> otherDvms, MachineLinks links)
    : dvmId(dvmId),
      location(location),
      stocks(std::move(stocks)),
      items(std::move(items)),
      sales(std::move(sales)),
      otherDvms(std::move(otherDvms)),
      links(links) {}

DVM::~DVM() = default;

std::map<Item, int>::iterator DVM::findStockLocked(const std::string& code) {
  return stocks.find(probeFor(code));
}

std::map<Item, int>::const_iterator DVM::findStockLocked(
    const std::string& code) const {
  return stocks.find(probeFor(code));
}

void DVM::emit(const Event& event) const {
  if (links.events != nullptr) links.events->onEvent(event);
}

bool DVM::storeSaleLocked(const Sale& sale, const std::string* code,
                          int units) {
  if (links.store == nullptr) return true;
  const auto number = static_cast<std::int64_t>(sales.size()) + 1;
  return links.store->recordSale(number, sale, code, units);
}

bool DVM::sellLocked(std::map<Item, int>::iterator entry, Sale sale) {
  const int count = sale.getItemNum();
  if (!storeSaleLocked(sale, &entry->first.code, entry->second - count)) {
    return false;
  }
  entry->second -= count;
  sales.push_back(std::move(sale));
  return true;
}

bool DVM::holdsCodeLocked(const std::string& code) const {
  for (const Sale& sale : sales) {
    const Prepayment* prepayment = sale.getPrepayment();
    if (prepayment == nullptr) continue;
    const int collectAt = prepayment->getDvmId();
    if (collectAt != 0 && collectAt != dvmId) continue;
    const CertificationCode& held = prepayment->getCertificationCode();
    if (!held.isUsed() && codeText(held) == code) return true;
  }
  return false;
}

Offer DVM::queryStock(const std::string& itemCode, int count,
                      std::vector<PeerReport>* asked) {
  Offer offer;
  offer.itemCode = itemCode;
  offer.count = count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = findStockLocked(itemCode);
    if (entry != stocks.end() && entry->second >= count) {
      offer.where = Offer::Where::kHere;
      offer.item = entry->first;
      return offer;
    }
  }
  if (otherDvms.empty()) return offer;
  const std::vector<OtherDVM> peers(otherDvms.begin(), otherDvms.end());
  std::vector<StockAnswer> answers;
  if (links.peers != nullptr) {
    answers =
        links.peers->askStock(peers, CheckStockRequest{itemCode, count}, dvmId);
  }
  answers.resize(peers.size(), StockAnswer{ExchangeStatus::kSocketFailed,
                                           CheckStockResponse{0, "", 0, 0, 0},
                                           std::chrono::microseconds(0)});
  const OtherDVM* chosen = nullptr;
  int bestDistance = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const OtherDVM& other = peers[i];
    const StockAnswer& answer = answers[i];
    if (asked != nullptr) asked->push_back({other.getDvmId(), answer.status});
    Event event{EventKind::kPeerExchange};
    event.peer = other.getDvmId();
    event.result = exchangeStatusName(answer.status);
    event.detail = "stock";
    event.seconds = std::chrono::duration<double>(answer.elapsed).count();
    emit(event);
    if (answer.status != ExchangeStatus::kAnswered ||
        answer.response.itemNum <= 0) {
      continue;
    }
    const int distance = location.calculateDistance(other.getLocation());
    if (chosen == nullptr || distance < bestDistance) {
      bestDistance = distance;
      chosen = &other;
    }
  }
  if (chosen != nullptr) {
    offer.where = Offer::Where::kOther;
    offer.dvmId = chosen->getDvmId();
    offer.location = chosen->getLocation();
  }
  return offer;
}

OrderResult DVM::orderHere(const SaleRequest& request) {
  Item item("", "", 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = findStockLocked(request.itemCode);
    if (entry == stocks.end()) return failed(OrderStatus::kUnknownItem);
    if (entry->second < request.itemNum) return failed(OrderStatus::kShort);
    item = entry->first;
    const SaleRequest stocked{request.itemCode, request.itemNum, item};
    if (!sellLocked(entry, Sale::createStandaloneSale(stocked))) {
      return failed(OrderStatus::kStoreFailed);
    }
  }
  Event event{EventKind::kSale};
  event.item = item.code;
  event.units = request.itemNum;
  event.value = static_cast<std::int64_t>(item.price) * request.itemNum;
  emit(event);
  return OrderResult();
}

OrderResult DVM::orderForOther(int targetId, const SaleRequest& request) {
  Item item("", "", 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = findStockLocked(request.itemCode);
    if (entry == stocks.end()) return failed(OrderStatus::kUnknownItem);
    item = entry->first;
  }
  const OtherDVM* target = nullptr;
  for (const OtherDVM& other : otherDvms) {
    if (other.getDvmId() == targetId) {
      target = &other;
      break;
    }
  }
  if (target == nullptr) return failed(OrderStatus::kUnknownMachine);

  auto [sale, code] = Sale::createSaleForDvm(
      SaleRequest{request.itemCode, request.itemNum, item}, targetId);
  const askPrepaymentRequest ask{request.itemCode, request.itemNum, code};
  PrepaymentAnswer answer;
  answer.status = ExchangeStatus::kSocketFailed;
  if (links.peers != nullptr) {
    answer = links.peers->askPrepayment(*target, ask, dvmId);
  }

  OrderResult result;
  result.exchange = answer.status;
  if (answer.status == ExchangeStatus::kUnreadable) {
    result.status = OrderStatus::kPeerUnreadable;
  } else if (answer.status != ExchangeStatus::kAnswered) {
    result.status = OrderStatus::kPeerUnreachable;
  } else if (answer.response.itemCode != request.itemCode ||
             answer.response.itemNum != request.itemNum) {
    result.status = OrderStatus::kPeerMismatch;
  } else if (!answer.response.availability) {
    result.status = OrderStatus::kPeerDeclined;
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    if (storeSaleLocked(sale, nullptr, 0)) {
      sales.push_back(std::move(sale));
      result.location = target->getLocation();
      result.code = code;
    } else {
      result.status = OrderStatus::kStoreFailed;
    }
  }

  Event exchange{EventKind::kPeerExchange};
  exchange.peer = targetId;
  exchange.result = exchangeStatusName(answer.status);
  exchange.detail = "prepay";
  exchange.seconds = std::chrono::duration<double>(answer.elapsed).count();
  emit(exchange);
  Event event{EventKind::kPrepaymentAsked};
  event.item = item.code;
  event.units = request.itemNum;
  event.value = static_cast<std::int64_t>(item.price) * request.itemNum;
  event.peer = targetId;
  event.code = code;
  event.result = result.ok() ? "accepted" : orderStatusName(result.status);
  emit(event);
  return result;
}

OrderResult DVM::acceptFromOther(const std::string& itemCode, int itemNum,
                                 const std::string& certCode, int fromDvmId) {
  OrderResult result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = findStockLocked(itemCode);
    if (entry == stocks.end()) {
      result.status = OrderStatus::kUnknownItem;
    } else if (entry->second < itemNum) {
      result.status = OrderStatus::kShort;
    } else if (holdsCodeLocked(certCode)) {
      result.status = OrderStatus::kRefused;
    } else {
      const SaleRequest request{itemCode, itemNum, entry->first};
      if (!sellLocked(entry,
                      Sale::createSaleUsingCertCode(request, certCode))) {
        result.status = OrderStatus::kStoreFailed;
      }
    }
  }
  Event event{EventKind::kPrepaymentReceived};
  event.item = itemCode;
  event.units = itemNum;
  event.peer = fromDvmId;
  event.code = certCode;
  event.result = result.ok() ? "accepted" : "refused";
  if (!result.ok()) event.detail = orderStatusName(result.status);
  emit(event);
  return result;
}

OrderResult DVM::redeem(const std::string& code) {
  Event event{EventKind::kRedemption};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int64_t number = 0;
    Sale* found = nullptr;
    for (Sale& sale : sales) {
      ++number;
      const Prepayment* prepayment = sale.getPrepayment();
      if (prepayment == nullptr) continue;
      const int collectAt = prepayment->getDvmId();
      if (collectAt != 0 && collectAt != dvmId) continue;
      Prepayment trial(*prepayment);
      if (trial.isCertificationCode(code)) {
        found = &sale;
        break;
      }
    }
    if (found == nullptr) return failed(OrderStatus::kNoSuchCode);
    if (links.store != nullptr && !links.store->recordRedemption(number)) {
      return failed(OrderStatus::kStoreFailed);
    }
    found->receivePrepaidItem(code);
    event.item = found->getItem().code;
    event.units = found->getItemNum();
  }
  event.code = code;
  emit(event);
  return OrderResult();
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
  return stockReportOf(queryStock(itemCode, count));
}

void DVM::requestOrder(SaleRequest request) {
  const OrderResult result = orderHere(request);
  if (!result.ok()) throwFor(result.status, 0);
}

std::pair<Location, std::string> DVM::requestOrder(int targetId,
                                                   SaleRequest request) {
  const OrderResult result = orderForOther(targetId, request);
  if (!result.ok()) throwFor(result.status, targetId);
  return {result.location, result.code};
}

void DVM::saveSaleFromOther(std::string itemCode, int itemNum,
                            std::string certCode) {
  const OrderResult result = acceptFromOther(itemCode, itemNum, certCode, 0);
  if (!result.ok()) throwFor(result.status, 0);
}

bool DVM::processPrepaidItem(std::string code) {
  const OrderResult result = redeem(code);
  if (result.status == OrderStatus::kStoreFailed) {
    throwFor(result.status, 0);
  }
  return result.ok();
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

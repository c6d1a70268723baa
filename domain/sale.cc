/*
 * Builds and copies the record of one order. The two prepaid constructors delegate to the one that
 * takes just a request, which reads the clock and derives id, time and total, and then add a
 * Prepayment. restore() goes through the private constructor instead, so recorded values are kept
 * and neither the clock nor the price is consulted. Copies clone the prepayment, so redeeming a
 * code in one copy leaves the others as they were.
 */
#include "domain/sale.h"

#include <ctime>
#include <sstream>

std::string localTimeText(long long seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  // ctime_r needs at least 26 bytes: 24 characters, the newline and the terminating null.
  char buffer[64] = {};
  // A time that cannot be converted still yields text that ends in a newline.
  if (ctime_r(&t, buffer) == nullptr) return "\n";
  return buffer;
}

Sale::Sale(SaleRequest request)
    : item(std::move(request.item)),
      itemNum(request.itemNum),
      totalPrice(0),
      prepayment(nullptr) {
  // One clock reading serves both the time and the id, so they cannot fall in different seconds.
  const long long now = static_cast<long long>(std::time(nullptr));
  saleTime = localTimeText(now);
  saleId = "SALE_" + std::to_string(now);
  totalPrice = item.calculatePrice(itemNum);
}

Sale::Sale(SaleRequest request, int dvmId) : Sale(std::move(request)) {
  prepayment = std::make_unique<Prepayment>(dvmId);
}

Sale::Sale(SaleRequest request, const CertificationCode& certificationCode)
    : Sale(std::move(request)) {
  prepayment = std::make_unique<Prepayment>(0, certificationCode);
}

Sale::Sale(std::string saleId, std::string saleTime, Item item, int itemNum,
           int totalPrice)
    : saleId(std::move(saleId)),
      saleTime(std::move(saleTime)),
      item(std::move(item)),
      itemNum(itemNum),
      totalPrice(totalPrice),
      prepayment(nullptr) {}

Sale::Sale(const Sale& other)
    : saleId(other.saleId),
      saleTime(other.saleTime),
      item(other.item),
      itemNum(other.itemNum),
      totalPrice(other.totalPrice),
      prepayment(other.prepayment
                     ? std::make_unique<Prepayment>(*other.prepayment)
                     : nullptr) {}

Sale& Sale::operator=(const Sale& other) {
  // Without this test, reset() below would destroy the very prepayment that is to be copied.
  if (this == &other) return *this;
  saleId = other.saleId;
  saleTime = other.saleTime;
  item = other.item;
  itemNum = other.itemNum;
  totalPrice = other.totalPrice;
  prepayment.reset();
  if (other.prepayment) {
    prepayment = std::make_unique<Prepayment>(*other.prepayment);
  }
  return *this;
}

Sale::~Sale() = default;

Sale Sale::createStandaloneSale(SaleRequest request) {
  return Sale(std::move(request));
}

std::pair<Sale, std::string> Sale::createSaleForDvm(SaleRequest request,
                                                    int dvmId) {
  Sale sale(std::move(request), dvmId);
  // The text is taken before the move, which leaves sale.prepayment null.
  std::string text = codeText(sale.prepayment->getCertificationCode());
  return {std::move(sale), std::move(text)};
}

Sale Sale::createSaleUsingCertCode(SaleRequest request, std::string certCode) {
  return Sale(std::move(request), CertificationCode(std::move(certCode)));
}

Sale Sale::restore(std::string saleId, std::string saleTime, Item item,
                   int itemNum, int totalPrice, const Prepayment* prepayment) {
  Sale sale(std::move(saleId), std::move(saleTime), std::move(item), itemNum,
            totalPrice);
  if (prepayment != nullptr) {
    sale.prepayment = std::make_unique<Prepayment>(*prepayment);
  }
  return sale;
}

bool Sale::receivePrepaidItem(const std::string& text) {
  if (!prepayment) return false;
  return prepayment->isCertificationCode(text);
}

const std::string& Sale::getSaleId() const { return saleId; }

const std::string& Sale::getSaleTime() const { return saleTime; }

const Item& Sale::getItem() const { return item; }

int Sale::getItemNum() const { return itemNum; }

int Sale::getTotalPrice() const { return totalPrice; }

const Prepayment* Sale::getPrepayment() const { return prepayment.get(); }

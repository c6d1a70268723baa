#ifndef DVM_DOMAIN_SALE_H_
#define DVM_DOMAIN_SALE_H_

#include <memory>
#include <string>
#include <utility>

#include "domain/certification_code.h"
#include "domain/item.h"

// What a customer asked to buy: the code as typed, the units and the item
// (a placeholder until the order operation fills in the stocked item).
struct SaleRequest {
  std::string itemCode;
  int itemNum;
  Item item;
};

// The record of one order taken at this machine. A value with deep-copy
// semantics: every copy owns a prepayment of its own, or none.
class Sale {
 public:
  // An ordinary sale, paid and handed out here.
  explicit Sale(SaleRequest request);
  // A sale for machine `dvmId` with a newly generated code.
  Sale(SaleRequest request, int dvmId);
  // A sale from a received code, prepayment machine number 0.
  Sale(SaleRequest request, const CertificationCode& certificationCode);
  Sale(const Sale& other);
  Sale& operator=(const Sale& other);
  Sale(Sale&& other) noexcept = default;
  Sale& operator=(Sale&& other) noexcept = default;
  ~Sale();

  static Sale createStandaloneSale(SaleRequest request);
  // The sale for machine `dvmId` and the text of the code it holds.
  static std::pair<Sale, std::string> createSaleForDvm(SaleRequest request,
                                                       int dvmId);
  static Sale createSaleUsingCertCode(SaleRequest request,
                                      std::string certCode);
  // Rebuilds a sale exactly as it was recorded (for stored state).
  static Sale restore(std::string saleId, std::string saleTime, Item item,
                      int itemNum, int totalPrice,
                      const Prepayment* prepayment);

  // Redeems the prepayment's code when `text` matches it unredeemed; false
  // for a sale without a prepayment.
  bool receivePrepaidItem(const std::string& text);

  const std::string& getSaleId() const;
  const std::string& getSaleTime() const;
  const Item& getItem() const;
  int getItemNum() const;
  int getTotalPrice() const;
  // Null for an ordinary sale; owned by this sale.
  const Prepayment* getPrepayment() const;

 private:
  Sale(std::string saleId, std::string saleTime, Item item, int itemNum,
       int totalPrice);

  std::string saleId;
  std::string saleTime;
  Item item;
  int itemNum;
  int totalPrice;
  std::unique_ptr<Prepayment> prepayment;
};

// The local-time text of `seconds` in the 24-character form of ctime plus
// "\n", produced without the process-wide ctime buffer.
std::string localTimeText(long long seconds);

#endif  // DVM_DOMAIN_SALE_H_

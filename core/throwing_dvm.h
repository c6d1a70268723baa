#ifndef DVM_CORE_THROWING_DVM_H_
#define DVM_CORE_THROWING_DVM_H_

#include <stdexcept>
#include <string>
#include <utility>

#include "core/dvm.h"
#include "domain/item.h"
#include "domain/sale.h"

// Thrown by the throwing order operations for a machine number that is not
// in this machine's list.
class DVMNotFoundException : public std::runtime_error {
 public:
  explicit DVMNotFoundException(int dvmId);
  ~DVMNotFoundException() override;
};

// The machine's operations in their throwing form, over a DVM that it does
// not own: each calls the DVM's result-returning operation and turns a
// failure into std::runtime_error ("Item not found", "Insufficient stock",
// "Prepayment not available", "State write failed") or
// DVMNotFoundException. Cheap to make; the same threads as the DVM.
class ThrowingDVM {
 public:
  explicit ThrowingDVM(DVM& dvm) : dvm_(dvm) {}

  // The stocked item with `code`, with its name and price.
  Item findItem(const std::string& code) const;
  // Takes `count` units of `code` out of stock, stored; "Insufficient
  // stock" when absent or short.
  void decreaseStock(const std::string& code, int count);
  // The stock report text of DVM::queryStock.
  std::string queryStocks(std::string itemCode, int count);
  // Sells here.
  void requestOrder(SaleRequest request);
  // A prepaid order at machine `dvmId`: its location and the code. Once the
  // other machine has accepted, the pair is returned even if this machine
  // could not write its record (the failure is told as an event).
  std::pair<Location, std::string> requestOrder(int dvmId, SaleRequest request);
  // Another machine's prepaid order for drinks handed out here.
  void saveSaleFromOther(std::string itemCode, int itemNum,
                         std::string certCode);
  // Hands out the code once: true when a sale here held it unredeemed.
  bool processPrepaidItem(std::string code);

 private:
  DVM& dvm_;
};

#endif  // DVM_CORE_THROWING_DVM_H_

/*
 * Wraps the status-returning operations of DVM in a form that throws. Each wrapper calls one such
 * operation, returns normally on success and otherwise hands the status to a shared function that
 * picks the exception. Two wrappers deviate: decreaseStock reports an unknown item as a shortage,
 * and processPrepaidItem returns false for a refused code.
 */
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/dvm.h"
#include "core/offer.h"
#include "core/result.h"

namespace {

// The exception that the throwing operations raise for a failed `status`.
[[noreturn]] void throwFor(OrderStatus status, int dvmId) {
  // dvmId matters only for kUnknownMachine; callers without a target machine pass 0.
  switch (status) {
    case OrderStatus::kUnknownItem:
      throw std::runtime_error("Item not found");
    case OrderStatus::kShort:
      throw std::runtime_error("Insufficient stock");
    case OrderStatus::kStoreFailed:
      throw std::runtime_error("State write failed");
    case OrderStatus::kUnknownMachine:
      throw DVMNotFoundException(dvmId);
    // Statuses without a message of their own end here, such as the refusal of a code already
    // held.
    default:
      throw std::runtime_error("Prepayment not available");
  }
}

}  // namespace

DVMNotFoundException::DVMNotFoundException(int dvmId)
    : std::runtime_error("DVM not found with ID: " + std::to_string(dvmId)) {}

DVMNotFoundException::~DVMNotFoundException() = default;

Item DVM::findItem(const std::string& code) const {
  std::optional<Item> item = itemFor(code);
  if (!item) throw std::runtime_error("Item not found");
  return *item;
}

void DVM::decreaseStock(const std::string& code, int count) {
  const OrderResult result = takeUnits(code, count);
  if (result.status == OrderStatus::kUnknownItem) {
    throwFor(OrderStatus::kShort, 0);
  }
  if (!result.ok()) throwFor(result.status, 0);
}

std::string DVM::queryStocks(std::string itemCode, int count) {
  return stockReportOf(queryStock(itemCode, count));
}

void DVM::requestOrder(SaleRequest request) {
  const OrderResult result = orderHere(request);
  if (!result.ok()) throwFor(result.status, 0);
}

std::pair<Location, std::string> DVM::requestOrder(int dvmId,
                                                   SaleRequest request) {
  const OrderResult result = orderForOther(dvmId, request);
  // Success is judged by codeIssued() and not by ok(), because the caller needs a code to return.
  if (!result.codeIssued()) throwFor(result.status, dvmId);
  return {result.location, result.code};
}

void DVM::saveSaleFromOther(std::string itemCode, int itemNum,
                            std::string certCode) {
  // The 0 is recorded as the prepayment's machine number, which marks the order as received and so
  // redeemable here.
  const OrderResult result = acceptFromOther(itemCode, itemNum, certCode, 0);
  if (!result.ok()) throwFor(result.status, 0);
}

bool DVM::processPrepaidItem(std::string code) {
  const OrderResult result = redeem(code);
  // A failed state write is not the same as a wrong code, so it throws instead of returning false.
  if (result.status == OrderStatus::kStoreFailed) {
    throwFor(result.status, 0);
  }
  return result.ok();
}

/*
 * Turns an offer into its report text and measures the distance between two positions.
 */
#include "core/offer.h"

#include <cstdlib>

#include "core/stock_report.h"

std::string stockReportOf(const Offer& offer) {
  switch (offer.where) {
    case Offer::Where::kHere:
      return writeThisReport(offer.itemCode,
                             offer.item.calculatePrice(offer.count),
                             offer.item.printItem(), offer.count);
    case Offer::Where::kOther:
      return writeOtherReport(offer.itemCode, offer.count,
                              offer.location.getX(), offer.location.getY(),
                              offer.dvmId);
    // Leaves the switch for the shared return below, which also catches a value outside the
    // enumerators.
    case Offer::Where::kNowhere:
      break;
  }
  return writeNotAvailableReport(offer.itemCode);
}

std::int64_t exactDistance(const Location& a, const Location& b) {
  // Widening one operand makes the subtraction 64-bit; 2147483647 - (-1) would overflow an int.
  return std::llabs(static_cast<std::int64_t>(a.getX()) - b.getX()) +
         std::llabs(static_cast<std::int64_t>(a.getY()) - b.getY());
}

#include "core/offer.h"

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
    case Offer::Where::kNowhere:
      break;
  }
  return writeNotAvailableReport(offer.itemCode);
}

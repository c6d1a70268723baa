#include "console/purchase_dialogue.h"

#include <algorithm>
#include <string>
#include <vector>

#include "console/console_texts.h"
#include "core/customer_texts.h"
#include "core/purchase_entry.h"
#include "net/wire.h"

namespace {

const char kRule[] =
    "----------------------------------------------------------------------";

}  // namespace

std::size_t peerCodeRoom(const DVM& dvm, int count) {
  int largest = 0;
  for (const OtherDVM& other : dvm.getOtherDvms()) {
    largest = std::max(largest, other.getDvmId());
  }
  return wire::itemCodeRoom(dvm.getDvmId(), largest, count);
}

PurchaseDialogue::PurchaseDialogue(DVM* dvm, std::istream& in,
                                   std::ostream& out, std::ostream& err)
    : dvm(dvm), in(in), out(out), err(err) {}

void PurchaseDialogue::run() {
  out << "\n" << customer_texts::kChooseDrink << std::endl;
  out << "ex) 02 10\n" << std::endl;
  const std::string catalogue = dvm->queryItems();
  out << kRule << std::endl;
  out << catalogue;
  out << kRule << "\n" << std::endl;
  out << "Enter menu : " << std::flush;

  std::string codeWord;
  int typedCount = 0;
  in >> codeWord;
  if (!(in >> typedCount)) typedCount = 0;

  switch (checkPurchaseEntry(*dvm, codeWord, typedCount, peerCodeRoom)) {
    case EntryFault::kBadMenu:
      writeBadMenu();
      return;
    case EntryFault::kBadCount:
      out << "\n" << customer_texts::kBadCount << "\n" << std::endl;
      return;
    case EntryFault::kNone:
      break;
  }
  // The purchase is work a graceful stop lets finish; the wait for Enter
  // after its closing lines is not.
  std::optional<Activity> purchase(std::in_place, dvm->activities());

  std::vector<PeerReport> asked;
  const Offer offer = dvm->queryStock(codeWord, typedCount, &asked);
  for (const PeerReport& report : asked) {
    err << exchangeFailureLine(report.status, report.dvmId);
  }
  err.flush();

  switch (offer.where) {
    case Offer::Where::kOther:
      if (!prepayElsewhere(offer)) return;
      break;
    case Offer::Where::kHere:
      writePriceLine(offer.item.calculatePrice(typedCount),
                     offer.item.printItem(), typedCount,
                     offer.item.calculatePrice(typedCount) / typedCount);
      if (!dvm->order(offer).ok()) {
        writeBadMenu();
        return;
      }
      out << "\n" << customer_texts::kPaymentDone << std::endl;
      break;
    case Offer::Where::kNowhere:
      out << "\n" << customer_texts::outOfStockLine(offer.itemCode) << "\n";
      break;
  }
  writeClosingLines(out);
  purchase.reset();
  waitForEnter(in);
}

bool PurchaseDialogue::prepayElsewhere(const Offer& offer) {
  out << "\n" << customer_texts::kNotHere << "\n";
  out << customer_texts::availableAtLine(offer.location.getX(),
                                         offer.location.getY())
      << "\n"
      << std::endl;
  // The price and name come from this machine's own catalogue. An item that
  // it does not stock cannot be prepaid from here: its line shows what the
  // other machine's report carries (no price, no name) and the order fails.
  if (offer.item.code.empty()) {
    writePriceLine(0, "", offer.count, 0);
    writeBadMenu();
    return false;
  }
  writePriceLine(offer.item.calculatePrice(offer.count), offer.item.printItem(),
                 offer.count, offer.item.price);
  // Once the other machine holds the units the customer gets the code, even
  // if this machine could not write its own record of the sale.
  const OrderResult result = dvm->order(offer);
  if (!result.codeIssued()) {
    err << exchangeFailureLine(result.exchange, offer.dvmId);
    if (result.status == OrderStatus::kPeerMismatch) {
      err << "Prepayment answer from machine " << offer.dvmId
          << " does not match the request\n";
    }
    err.flush();
    writeBadMenu();
    return false;
  }
  out << "\n" << customer_texts::kPaymentDone << std::endl;
  out << customer_texts::codeLine(result.code) << std::endl;
  out << customer_texts::collectAtLine(result.location.getX(),
                                       result.location.getY())
      << std::endl;
  return true;
}

void PurchaseDialogue::writePriceLine(int total, const std::string& name,
                                      int count, int unitPrice) {
  out << customer_texts::priceLine(total, name, count, unitPrice) << std::endl;
}

void PurchaseDialogue::writeBadMenu() {
  out << "\n" << customer_texts::kBadMenu << "\n" << std::endl;
}

/*
 * Carries one purchase from the customer's entry to its outcome, telling a screen each step as it
 * happens. The entry is checked first, then stock is queried, and the offer found decides between
 * a sale here, a prepayment at another machine, or an out-of-stock line. One PurchaseEnd is filled
 * along the way: the offer must be in it before either selling helper runs, and the helper adds
 * the order and the outcome. The outcome then picks the closing line.
 */
#include "core/purchase.h"

#include "core/customer_texts.h"
#include "core/purchase_entry.h"

namespace texts = customer_texts;
using Role = PurchaseLine::Role;

namespace {

// The outcome of an order of an offer elsewhere that gave no code.
PurchaseOutcome prepaymentFailure(const OrderResult& result) {
  // A refusal by the other machine is kept apart from an exchange that gave no usable answer; any
  // status not named here counts as a failed order.
  switch (result.status) {
    case OrderStatus::kPeerDeclined:
      return PurchaseOutcome::kPrepaymentRefused;
    case OrderStatus::kPeerUnreachable:
    case OrderStatus::kPeerUnreadable:
    case OrderStatus::kPeerMismatch:
      return PurchaseOutcome::kPrepaymentFailed;
    default:
      break;
  }
  return PurchaseOutcome::kOrderFailed;
}

// Shows the price and sells here.
void sellHere(DVM& dvm, PurchaseScreen& screen, EventSource source,
              PurchaseEnd* end) {
  const Offer& offer = end->offer;
  const int total = offer.item.calculatePrice(offer.count);
  // The unit price is derived by division, so the count must not be 0: a total of 3000 for 2 units
  // shows 1500 each.
  screen.show(
      {Role::kPrice, texts::priceLine(total, offer.item.printItem(),
                                      offer.count, total / offer.count)});
  end->order = dvm.order(offer, source);
  // Told before the result is checked, so the screen hears of failed orders too.
  screen.ordered(offer, end->order);
  if (!end->order.ok()) {
    end->outcome = PurchaseOutcome::kOrderFailed;
    return;
  }
  end->outcome = PurchaseOutcome::kSoldHere;
  screen.show({Role::kPaid, texts::kPaymentDone});
}

// Shows where the units are and prepays there. The price and name come
// from this machine's own catalogue; an item that it does not list cannot
// be prepaid from here.
void prepayElsewhere(DVM& dvm, PurchaseScreen& screen, EventSource source,
                     PurchaseEnd* end) {
  const Offer& offer = end->offer;
  screen.show({Role::kNotHere, texts::kNotHere});
  screen.show(
      {Role::kAvailableAt,
       texts::availableAtLine(offer.location.getX(), offer.location.getY())});
  // An empty item code marks an item missing from the catalogue. Returning here means no order is
  // placed and `ordered` is not called.
  if (offer.item.code.empty()) {
    screen.show({Role::kNoPrice, texts::priceLine(0, "", offer.count, 0)});
    end->outcome = PurchaseOutcome::kNotListed;
    return;
  }
  screen.show(
      {Role::kPrice, texts::priceLine(offer.item.calculatePrice(offer.count),
                                      offer.item.printItem(), offer.count,
                                      offer.item.price)});
  end->order = dvm.order(offer, source);
  screen.ordered(offer, end->order);
  // Once the other machine holds the units the customer gets the code,
  // even if this machine could not write its own record of the sale.
  if (!end->order.codeIssued()) {
    end->outcome = prepaymentFailure(end->order);
    return;
  }
  end->outcome = PurchaseOutcome::kPrepaid;
  // The place to collect comes from the order's result, not from the offer shown earlier.
  const Location& at = end->order.location;
  screen.show({Role::kPaid, texts::kPaymentDone});
  screen.show({Role::kCode, texts::codeLine(end->order.code)});
  screen.show({Role::kCollectAt, texts::collectAtLine(at.getX(), at.getY())});
}

}  // namespace

const char* purchaseOutcomeName(PurchaseOutcome outcome) {
  switch (outcome) {
    case PurchaseOutcome::kBadMenu:
      return "bad_menu";
    case PurchaseOutcome::kBadCount:
      return "bad_count";
    case PurchaseOutcome::kSoldHere:
      return "sold_here";
    case PurchaseOutcome::kPrepaid:
      return "prepaid";
    case PurchaseOutcome::kOutOfStock:
      return "out_of_stock";
    case PurchaseOutcome::kNotListed:
      return "not_listed";
    case PurchaseOutcome::kOrderFailed:
      return "order_failed";
    case PurchaseOutcome::kPrepaymentRefused:
      return "prepayment_refused";
    case PurchaseOutcome::kPrepaymentFailed:
      break;
  }
  // Also reached by a value without a case above, so the caller gets a string whatever is passed.
  return "prepayment_failed";
}

// Out of stock counts as gone through: the search ran to its end and no order failed.
bool wentThrough(PurchaseOutcome outcome) {
  return outcome == PurchaseOutcome::kSoldHere ||
         outcome == PurchaseOutcome::kPrepaid ||
         outcome == PurchaseOutcome::kOutOfStock;
}

PurchaseScreen::~PurchaseScreen() = default;

PurchaseEnd purchase(DVM& dvm, const std::string& codeWord, int count,
                     PurchaseScreen& screen, EventSource source) {
  PurchaseEnd end;
  switch (checkPurchaseEntry(dvm, codeWord, count)) {
    case EntryFault::kBadMenu:
      screen.show({Role::kRefusal, texts::kBadMenu});
      return end;
    case EntryFault::kBadCount:
      end.outcome = PurchaseOutcome::kBadCount;
      screen.show({Role::kRefusal, texts::kBadCount});
      return end;
    case EntryFault::kNone:
      break;
  }
  // Constructed only after the entry passes, and held to the end of the function, so it spans the
  // query, the order and the closing line.
  const Activity work(dvm.activities());
  std::vector<PeerReport> reports;
  end.offer = dvm.queryStock(codeWord, count, &reports);
  screen.asked(reports);
  switch (end.offer.where) {
    case Offer::Where::kHere:
      sellHere(dvm, screen, source, &end);
      break;
    case Offer::Where::kOther:
      prepayElsewhere(dvm, screen, source, &end);
      break;
    case Offer::Where::kNowhere:
      end.outcome = PurchaseOutcome::kOutOfStock;
      screen.show(
          {Role::kOutOfStock, texts::outOfStockLine(end.offer.itemCode)});
      break;
  }
  // Depends on the outcome set in the switch above, so each branch must set it first; a failed
  // order or an unlisted item ends with the same text as a bad menu entry.
  if (wentThrough(end.outcome)) {
    screen.show({Role::kBackToMain, texts::kBackToMain});
  } else {
    screen.show({Role::kRefusal, texts::kBadMenu});
  }
  return end;
}

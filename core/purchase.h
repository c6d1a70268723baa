#ifndef DVM_CORE_PURCHASE_H_
#define DVM_CORE_PURCHASE_H_

#include <string>
#include <vector>

#include "core/dvm.h"
#include "core/offer.h"
#include "core/result.h"

// A customer's purchase, the same for every front end (the console, the
// kiosk): the entry check, the query, the order, and the outcome with the
// lines it shows. Front ends only lay the lines out.

// How a purchase ended. Callers switch on it.
enum class PurchaseOutcome {
  kBadMenu,            // the code word was refused; no machine asked
  kBadCount,           // the count was refused; no machine asked
  kSoldHere,           // sold from this machine's stock
  kPrepaid,            // another machine holds the units under a code
  kOutOfStock,         // no machine offers the units
  kNotListed,          // another machine offers it, but this machine does
                       // not list the item, so it cannot be prepaid here
  kOrderFailed,        // the order could not be made here (the stock, the
                       // item or the machine went meanwhile, the state file)
  kPrepaymentRefused,  // the other machine declined the prepayment
  kPrepaymentFailed,   // the exchange with it failed or its answer did not
                       // read as one for this request; nothing was paid
};

// The word for an outcome in JSON: "bad_menu", "bad_count", "sold_here",
// "prepaid", "out_of_stock", "not_listed", "order_failed",
// "prepayment_refused", "prepayment_failed".
const char* purchaseOutcomeName(PurchaseOutcome outcome);

// True when the purchase went through to its closing line (sold here,
// prepaid, out of stock); the other outcomes end at their refusal.
bool wentThrough(PurchaseOutcome outcome);

// One line a purchase shows; its role says what it is, by which each front
// end lays it out (blank lines, line ends) or leaves it out.
struct PurchaseLine {
  enum class Role {
    kRefusal,      // the bad-menu or bad-count message
    kPrice,        // the price line
    kNoPrice,      // the price line of an item not listed here: no price,
                   // no name (what the other machine's report carries)
    kPaid,         // the payment is complete
    kNotHere,      // not to be had at this machine
    kAvailableAt,  // where it can be had
    kCode,         // the certification code
    kCollectAt,    // where to collect with it
    kOutOfStock,   // nowhere to be had
    kBackToMain,   // the end of a purchase that went through
  };
  Role role;
  std::string text;
};

// What a front end is told as a purchase goes on, on the purchase's thread.
class PurchaseScreen {
 public:
  virtual ~PurchaseScreen();
  // Each line as soon as it is known: those before the order come before
  // the wait for it.
  virtual void show(const PurchaseLine& line) = 0;
  // How each other machine asked answered, right after the query.
  virtual void asked(const std::vector<PeerReport>& /*reports*/) {}
  // The order of `offer` was made and came back as `result`, before the
  // lines that follow from it.
  virtual void ordered(const Offer& /*offer*/, const OrderResult& /*result*/) {}
};

// How a purchase ended; `offer` is set once the query ran, `order` once the
// order was made (`order.code` and `order.location` for kPrepaid).
struct PurchaseEnd {
  PurchaseOutcome outcome = PurchaseOutcome::kBadMenu;
  Offer offer;
  OrderResult order;
};

// One purchase of `count` units of the item code `codeWord` as typed, from
// the entry check to the last line shown on `screen`. The purchase counts
// as console work in progress (an Activity) from the query to its last
// line. Blocks while other machines are asked. Any thread. The sale's
// events name `source`, the front end.
PurchaseEnd purchase(DVM& dvm, const std::string& codeWord, int count,
                     PurchaseScreen& screen, EventSource source);

#endif  // DVM_CORE_PURCHASE_H_

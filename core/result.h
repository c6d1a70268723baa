#ifndef DVM_CORE_RESULT_H_
#define DVM_CORE_RESULT_H_

#include <string>

#include "core/peer_link.h"
#include "domain/item.h"

// How an operation of the machine core ended. Callers switch on it.
enum class OrderStatus {
  kDone,
  kUnknownItem,      // this machine does not stock the item code
  kShort,            // fewer units on hand than asked
  kStoreFailed,      // the state file could not be written; nothing changed
  kUnknownMachine,   // no other machine has the number asked for
  kPeerDeclined,     // the other machine answered F
  kPeerUnreachable,  // the other machine gave no answer (see `exchange`)
  kPeerUnreadable,   // its answer did not read as one
  kPeerMismatch,     // it answered for another item or count
  kRefused,          // a request this machine does not take (bad code or
                     // count, a code already held here, an unknown sender)
  kNoSuchCode,       // nothing held here under that code
  kAskerGone,        // the asking machine closed before the booking
  kOverLimit,        // the asking machine's codes hold as many units here
                     // as one machine may
};

// The outcome of an order, a booking or a redemption. For a prepaid order
// that the other machine accepted, `location`, `place` (the name of where
// it stands, empty when none is given) and `code` say where and with what
// to collect, also when this machine then failed to write its own
// record (kStoreFailed): the other machine holds the units all the same.
// `exchange` tells how the exchange with the other machine ended.
struct OrderResult {
  OrderStatus status = OrderStatus::kDone;
  ExchangeStatus exchange = ExchangeStatus::kAnswered;
  Location location{0, 0};
  std::string place;
  std::string code;
  // A held code handed out or released: its item and units.
  std::string itemCode;
  int units = 0;

  bool ok() const { return status == OrderStatus::kDone; }
  // True when another machine holds units under `code` for the customer.
  bool codeIssued() const { return !code.empty(); }
};

// A stable lower-case word for a status ("done", "unknown_item", ...).
const char* orderStatusName(OrderStatus status);

#endif  // DVM_CORE_RESULT_H_

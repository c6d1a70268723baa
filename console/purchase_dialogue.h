#ifndef DVM_CONSOLE_PURCHASE_DIALOGUE_H_
#define DVM_CONSOLE_PURCHASE_DIALOGUE_H_

#include <cstddef>
#include <istream>
#include <ostream>

#include "core/dvm.h"

// The code room (core/purchase_entry.h) of the requests to the listed
// machine with the longest number (wire::itemCodeRoom). The console and the
// kiosk both check a code word against it. Any thread.
std::size_t peerCodeRoom(const DVM& dvm, int count);

// Menu choice 1: shows the catalogue, reads an item code and a count, and
// sells here, prepays at the nearest other machine that has the units, or
// says they are out of stock. Reads `in`, writes `out`; failed exchanges
// with other machines are reported on `err`. Console thread only.
class PurchaseDialogue {
 public:
  PurchaseDialogue(DVM* dvm, std::istream& in, std::ostream& out,
                   std::ostream& err);
  PurchaseDialogue(const PurchaseDialogue&) = delete;
  PurchaseDialogue& operator=(const PurchaseDialogue&) = delete;

  // One pass: prompt, one reading, at most one query and one order.
  void run();

 private:
  // False when the order failed (the bad-menu message is then written).
  bool prepayElsewhere(const Offer& offer);
  void writePriceLine(int total, const std::string& name, int count,
                      int unitPrice);
  void writeBadMenu();

  DVM* const dvm;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

#endif  // DVM_CONSOLE_PURCHASE_DIALOGUE_H_

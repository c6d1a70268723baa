#ifndef DVM_CONSOLE_PURCHASE_DIALOGUE_H_
#define DVM_CONSOLE_PURCHASE_DIALOGUE_H_

#include <istream>
#include <ostream>

#include "core/dvm.h"

// Menu choice 1: shows the catalogue, reads an item code and a count, and
// lays out the purchase (core/purchase.h) in the console's lines: sold
// here, prepaid at the nearest other machine that has the units, or out of
// stock. Reads `in`, writes `out`; failed exchanges with other machines are
// reported on `err`. Console thread only.
class PurchaseDialogue {
 public:
  PurchaseDialogue(DVM* dvm, std::istream& in, std::ostream& out,
                   std::ostream& err);
  PurchaseDialogue(const PurchaseDialogue&) = delete;
  PurchaseDialogue& operator=(const PurchaseDialogue&) = delete;

  // One pass: prompt, one reading, at most one query and one order.
  void run();

 private:
  DVM* const dvm;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

#endif  // DVM_CONSOLE_PURCHASE_DIALOGUE_H_

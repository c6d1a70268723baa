#ifndef DVM_CONSOLE_PICKUP_DIALOGUE_H_
#define DVM_CONSOLE_PICKUP_DIALOGUE_H_

#include <istream>
#include <ostream>

#include "core/dvm.h"

// Menu choice 2: reads certification codes until one is handed out here,
// then returns to the menu; gives up at end of input. Reads `in`, writes
// `out`. Console thread only.
class PickupDialogue {
 public:
  PickupDialogue(DVM* dvm, std::istream& in, std::ostream& out);
  PickupDialogue(const PickupDialogue&) = delete;
  PickupDialogue& operator=(const PickupDialogue&) = delete;

  void run();

 private:
  DVM* const dvm;
  std::istream& in;
  std::ostream& out;
};

#endif  // DVM_CONSOLE_PICKUP_DIALOGUE_H_

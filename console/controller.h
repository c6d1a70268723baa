#ifndef DVM_CONSOLE_CONTROLLER_H_
#define DVM_CONSOLE_CONTROLLER_H_

#include <iostream>
#include <map>
#include <string>

#include "core/dvm.h"
#include "domain/item.h"

// The console of one machine: the main menu, which hands choice 1 to the
// purchase dialogue and choice 2 to the pick-up dialogue. Holds the DVM
// without owning it; reads `in` and writes `out` (failed exchanges with
// other machines go to `err`). Console thread only; members never change
// after construction.
class Controller {
 public:
  explicit Controller(DVM* dvm, std::istream& in = std::cin,
                      std::ostream& out = std::cout,
                      std::ostream& err = std::cerr);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The main menu loop; returns at end of input or once the output fails.
  void run();
  // Shows the menu and reads one int; 0 for an entry that is not one.
  int displayMenu();
  void handleMenuSelection(int choice);

  // Menu choice 1: buy here or prepay at the nearest other machine.
  void handleBeverageSelection();
  // Menu choice 2: collect prepaid drinks with a certification code.
  void handlePrepaidPurchase();

  // Reads a stock report into a map; a pure function of its argument.
  static std::map<std::string, std::string> parseStockResponse(
      const std::string& response);

  // The position that the request server reports in its stock answers,
  // and this machine's number.
  const Location& getLocation() const { return location; }
  int getDvmId() const { return dvmId; }

 private:
  const Location location;
  DVM* const dvm;
  const int dvmId;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

#endif  // DVM_CONSOLE_CONTROLLER_H_

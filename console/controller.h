#ifndef DVM_CONSOLE_CONTROLLER_H_
#define DVM_CONSOLE_CONTROLLER_H_

#include <iostream>
#include <map>
#include <string>

#include "core/dvm.h"
#include "core/guess_limit.h"
#include "domain/item.h"

class RequestServer;

// The console of one machine: the main menu, which hands choice 1 to the
// purchase dialogue and choice 2 to the pick-up dialogue; and, as thin
// forms over the request server and its handler (net/), the serving of the
// other machines' requests. Holds the DVM without owning it; reads `in` and
// writes `out` (failed exchanges with other machines go to `err`). The
// menu on the console thread only; the request forms on any thread.
// Members never change after construction.
class Controller {
 public:
  // `wrongCodes`, when set, is told of every wrong code typed at the
  // pick-up.
  explicit Controller(DVM* dvm, std::istream& in = std::cin,
                      std::ostream& out = std::cout,
                      std::ostream& err = std::cerr,
                      WrongCodeCounter wrongCodes = nullptr);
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
  // Menu choice 2: collect prepaid drinks with a certification code, within
  // the console's guessing limit, which lasts from one choice to the next.
  void handlePrepaidPurchase();

  // Serves the other machines' requests on `server`, already open, until it
  // is stopped; first writes "DVM Controller Server is running on port
  // N...\n" to `out`.
  void runServer(RequestServer& server);
  // The same on a server of its own at port 9000 of every address,
  // answering as handleCheckStockRequest and handlePrepaymentRequest do;
  // returns only when it cannot listen (the reason is on standard error).
  void runServer();

  // The stock answer to a stock question text: the count when it is
  // stocked here, else 0, and this Controller's location; changes nothing.
  // The error reply for an item_num that does not convert.
  std::string handleCheckStockRequest(const std::string& request) const;
  // The prepayment answer to a prepayment request text sent from `peerIp`
  // (dotted IPv4): T only once the prepayment is recorded here (the units
  // taken, a sale holding the code), and only from a listed machine at its
  // address; F otherwise, recording nothing.
  std::string handlePrepaymentRequest(const std::string& request,
                                      const std::string& peerIp) const;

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
  GuessLimiter guesses;
};

#endif  // DVM_CONSOLE_CONTROLLER_H_

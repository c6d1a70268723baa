/*
 * Shows the main menu in a loop and passes the number read to a purchase or a pick-up dialogue,
 * built for that one choice and run on the console's own streams. The guess limiter is a member
 * lent to the pick-up dialogue, so it outlives one visit. The request forms build a handler from
 * the machine and the location (0, 0) and pass the text to it; the server form blocks while it
 * serves.
 */
#include "console/controller.h"

#include <limits>
#include <thread>
#include <utility>

#include "console/pickup_dialogue.h"
#include "console/purchase_dialogue.h"
#include "core/customer_texts.h"
#include "core/stock_report.h"
#include "net/request_handler.h"
#include "net/request_server.h"

Controller::Controller(DVM* dvm, std::istream& in, std::ostream& out,
                       std::ostream& err, WrongCodeCounter wrongCodes)
    : location(0, 0),
      dvm(dvm),
      dvmId(dvm->getDvmId()),
      in(in),
      out(out),
      err(err),
      guesses(EventSource::kConsole, dvm, std::move(wrongCodes)) {}

Controller::~Controller() = default;

void Controller::run() {
  while (true) {
    const int choice = displayMenu();
    // Reaching the end of input does not by itself fail the stream: a last "4" without a newline
    // is still handled, and the read after it fails and ends the loop.
    if (!in || !out) return;
    handleMenuSelection(choice);
  }
}

int Controller::displayMenu() {
  out << "\n" << customer_texts::kGreeting << "\n" << std::endl;
  out << customer_texts::kChooseOption << "\n" << std::endl;
  out << "1. " << customer_texts::kMenuBuy << std::endl;
  out << "2. " << customer_texts::kMenuPickup << "\n" << std::endl;
  out << "Enter menu : " << std::flush;
  int choice = 0;
  if (in >> choice) return choice;
  if (in.eof()) return 0;
  // Without clear, run would see a failed stream and return; without ignore, the next menu would
  // read "abc" again.
  in.clear();
  in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  return 0;
}

void Controller::handleMenuSelection(int choice) {
  if (choice == 1) {
    handleBeverageSelection();
  } else if (choice == 2) {
    handlePrepaidPurchase();
  } else {
    out << customer_texts::kBadOption << std::endl;
  }
}

void Controller::handleBeverageSelection() {
  PurchaseDialogue(dvm, in, out, err).run();
}

void Controller::handlePrepaidPurchase() {
  PickupDialogue(in, out, &guesses, [](std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
  }).run();
}

void Controller::runServer(RequestServer& server) {
  out << ("DVM Controller Server is running on port " +
          std::to_string(server.port()) + "...\n")
      << std::flush;
  server.serve();
}

void Controller::runServer() {
  PeerRequestHandler handler(dvm, location);
  RequestServer server(RequestServerOptions(), handler);
  if (server.open()) runServer(server);
}

std::string Controller::handleCheckStockRequest(
    const std::string& request) const {
  return PeerRequestHandler(dvm, location).answerStockQuestion(request);
}

std::string Controller::handlePrepaymentRequest(
    const std::string& request, const std::string& peerIp) const {
  return PeerRequestHandler(dvm, location)
      .answerPrepaymentRequest(request, peerIp);
}

std::map<std::string, std::string> Controller::parseStockResponse(
    const std::string& response) {
  return parseStockReport(response);
}

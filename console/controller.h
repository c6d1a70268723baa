#ifndef DVM_CONSOLE_CONTROLLER_H_
#define DVM_CONSOLE_CONTROLLER_H_

#include <map>
#include <string>

#include "core/dvm.h"
#include "domain/item.h"
#include "net/request_server.h"

// Where the request server listens and how long it waits for a request.
struct ServerSettings {
  std::string listenAddress = "0.0.0.0";
  int port = 9000;
  int readTimeoutMs = kDefaultTimeoutMs;
};

// The console front end and the request server of one machine. Holds the
// DVM without owning it. The console operations run on the main thread
// against std::cin and std::cout; the server operations on the server
// thread. Members never change after construction.
class Controller {
 public:
  explicit Controller(DVM* dvm);
  Controller(DVM* dvm, ServerSettings settings);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The main menu loop; returns at end of input.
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

  // Opens the listening socket and serves until stopServer(); returns at
  // once when set-up fails.
  void runServer();
  // The two halves of runServer: open (and announce) and serve.
  bool startServer();
  void serveRequests();
  // Makes serveRequests return. Any thread.
  void stopServer();
  // The port the server listens on, once started.
  int serverPort() const;

  std::string handleCheckStockRequest(const std::string& request);
  std::string handlePrepaymentRequest(const std::string& request,
                                      const std::string& peerIp);
  // Dispatches a request text to the handler it names.
  std::string handleRequest(const std::string& request,
                            const std::string& peerIp);

 private:
  const Location location;
  DVM* const dvm;
  const int dvmId;
  RequestServer server;
};

#endif  // DVM_CONSOLE_CONTROLLER_H_

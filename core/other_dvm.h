#ifndef DVM_CORE_OTHER_DVM_H_
#define DVM_CORE_OTHER_DVM_H_

#include <cstddef>
#include <string>

#include "domain/item.h"

// The longest item code that a request to another machine carries: the
// 1024 bytes a machine reads, less the longest prepayment request around it
// (machine numbers and a count of ten digits each). Front ends refuse a
// longer code word before any machine is asked.
constexpr std::size_t kMaxItemCodeBytes = 919;

// A stock question to another machine.
struct CheckStockRequest {
  std::string itemCode;
  int itemNum;
};

// A stock answer; all-empty (0, "", 0, 0, 0) when the exchange failed.
struct CheckStockResponse {
  int dvmId;
  std::string itemCode;
  int itemNum;
  int coorX;
  int coorY;
};

// A prepayment request to another machine.
struct askPrepaymentRequest {
  std::string itemCode;
  int itemNum;
  std::string certCode;
};

// A prepayment answer; all-empty ("", 0, false) when the exchange failed.
struct askPrepaymentResponse {
  std::string itemCode;
  int itemNum;
  bool availability;
};

// The default time limit of one exchange with another machine.
constexpr int kDefaultTimeoutMs = 3000;

class PeerLink;

// This machine's handle on one other machine: its number, position, the
// IPv4 address and port of its request server, and the name of its place
// (empty: none given). Immutable after construction; holds no socket
// between calls, so any thread may call it.
class OtherDVM {
 public:
  // The built-in address: 127.0.0.1, port 9000.
  OtherDVM(int dvmId, const Location& location);
  OtherDVM(int dvmId, const Location& location, std::string ip, int port,
           int timeoutMs = kDefaultTimeoutMs, std::string place = "");

  int getDvmId() const;
  const Location& getLocation() const;
  const std::string& getIp() const;
  int getPort() const;
  int getTimeoutMs() const;
  const std::string& getPlace() const;

  // The original interface's questions, thin over `link` (which the caller
  // owns), as one thread's blocking calls. A failure writes its line to
  // standard error ("Socket creation failed", "Connection failed", "Failed
  // to receive response", or for an answer whose values do not convert
  // "Unreadable response from machine N") and gives the all-empty answer.
  // Each ends within this machine's time limit; none is hedged.
  //
  // A connected socket to this machine, handed to the caller in `sock`.
  bool establishConnection(PeerLink& link, int& sock) const;
  // Whether this machine can supply `request`, asked as machine `ownDvmId`.
  CheckStockResponse findAvailableStocks(PeerLink& link,
                                         const CheckStockRequest& request,
                                         int ownDvmId) const;
  // Asks this machine to hold a prepaid order, as machine `ownDvmId`.
  askPrepaymentResponse askForPrepayment(PeerLink& link,
                                         const askPrepaymentRequest& request,
                                         int ownDvmId) const;

 private:
  const int dvmId;
  const Location location;
  const std::string ip;
  const int port;
  const int timeoutMs;
  const std::string place;
};

#endif  // DVM_CORE_OTHER_DVM_H_

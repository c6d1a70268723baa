#ifndef DVM_NET_REQUEST_HANDLER_H_
#define DVM_NET_REQUEST_HANDLER_H_

#include <string>

#include "core/dvm.h"
#include "domain/item.h"

// Answers the other machines' requests from this machine's stock, through
// the wire codec: stock questions for anyone, prepayments only from a listed
// machine at its address. Holds the DVM without owning it; any thread.
class PeerRequestHandler {
 public:
  // `replyLocation` is the position written as coor_x/coor_y in stock
  // answers (the machines of the network expect (0, 0)).
  PeerRequestHandler(DVM* dvm, Location replyLocation);

  // Dispatches on the request text: a stock question, a prepayment request,
  // or the error reply for anything else and for an item_num that does not
  // convert. `peerIp` is the sender's dotted IPv4 address.
  std::string answer(const std::string& request,
                     const std::string& peerIp) const;

  // The stock answer: offers the count when it is stocked here.
  std::string answerStockQuestion(const std::string& request) const;

  // The prepayment answer: T only after the prepayment is recorded here
  // (units taken, sale holding the code); F, recording nothing, unless the
  // sender is a listed machine at its address, the code is well formed, the
  // count is at least 1 and the code is not already held here.
  std::string answerPrepaymentRequest(const std::string& request,
                                      const std::string& peerIp) const;

 private:
  DVM* const dvm;
  const Location replyLocation;
};

#endif  // DVM_NET_REQUEST_HANDLER_H_

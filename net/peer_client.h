#ifndef DVM_NET_PEER_CLIENT_H_
#define DVM_NET_PEER_CLIENT_H_

#include <vector>

#include "core/peer_link.h"

// The other machines over TCP, one connection per question: connect, send
// the question, one read of the reply, close, each step within the peer's
// time limit. Asks the machines of a round one after the other. Writes
// nothing; any thread.
class BlockingPeerLink : public PeerLink {
 public:
  std::vector<StockAnswer> askStock(const std::vector<OtherDVM>& peers,
                                    const CheckStockRequest& request,
                                    int ownDvmId) override;
  PrepaymentAnswer askPrepayment(const OtherDVM& peer,
                                 const askPrepaymentRequest& request,
                                 int ownDvmId) override;
};

#endif  // DVM_NET_PEER_CLIENT_H_

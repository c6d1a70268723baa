#ifndef DVM_NET_TCP_PEER_LINK_H_
#define DVM_NET_TCP_PEER_LINK_H_

#include <memory>
#include <string>
#include <vector>

#include "core/other_dvm.h"
#include "core/peer_link.h"

// PeerLink over TCP: each exchange is one connection, one request written
// with the wire codec, the reply read until it is complete (or the peer
// closes, 1024 bytes, or the round's time limit). A round runs on the
// calling thread; any number of threads may call at once. Writes nothing
// to standard error. An exchange given up at its time limit is ended with
// a reset, not a FIN. Not copyable.
class TcpPeerLink : public PeerLink {
 public:
  // Connections are made from `sourceAddress` (dotted IPv4, any port) when
  // it names one address; from the address the route picks when it is
  // empty or "0.0.0.0".
  explicit TcpPeerLink(const std::string& sourceAddress = "");
  ~TcpPeerLink() override;
  TcpPeerLink(const TcpPeerLink&) = delete;
  TcpPeerLink& operator=(const TcpPeerLink&) = delete;

  // Connects to every peer at once; the round ends within the largest
  // getTimeoutMs() among them. Answers in the order of `peers`.
  std::vector<StockAnswer> askStock(const std::vector<OtherDVM>& peers,
                                    const CheckStockRequest& request,
                                    int ownDvmId) override;

  PrepaymentAnswer askPrepayment(const OtherDVM& peer,
                                 const askPrepaymentRequest& request,
                                 int ownDvmId) override;

 private:
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

#endif  // DVM_NET_TCP_PEER_LINK_H_

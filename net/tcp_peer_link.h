#ifndef DVM_NET_TCP_PEER_LINK_H_
#define DVM_NET_TCP_PEER_LINK_H_

#include <memory>
#include <string>
#include <vector>

#include "core/other_dvm.h"
#include "core/peer_link.h"

// PeerLink over TCP: one connection per exchange (more when it hedges), the
// reply read until complete, closed, 1024 bytes or the peer's time limit;
// a connection given up ends with a reset, not a FIN. Its rounds wait on the
// system's steady clock (systemClock()). A round runs on the calling thread and
// starts none; any number of threads may call at once. Not copyable.
class TcpPeerLink : public PeerLink {
 public:
  // Connections are made from `sourceAddress` (dotted IPv4, any port) when
  // it names one address; from the address the route picks when it is
  // empty or "0.0.0.0".
  explicit TcpPeerLink(const std::string& sourceAddress = "");
  ~TcpPeerLink() override;
  TcpPeerLink(const TcpPeerLink&) = delete;
  TcpPeerLink& operator=(const TcpPeerLink&) = delete;

  // Each question is a connection of its own with the peer's time limit;
  // the round's event loop runs on the thread that waits in next().
  std::unique_ptr<StockRound> startStockRound(const CheckStockRequest& request,
                                              int ownDvmId) override;

  PrepaymentAnswer askPrepayment(const OtherDVM& peer,
                                 const askPrepaymentRequest& request,
                                 int ownDvmId, HedgeDelays hedge) override;

  // A blocking socket, connected from the source address.
  int openConnection(const OtherDVM& peer, ExchangeStatus* failure) override;

 private:
  struct Impl;
  class Round;
  const std::unique_ptr<Impl> impl_;
};

// True when connections can be made from `address` (dotted IPv4): it is an
// address of this host.
bool canSendFrom(const std::string& address);

#endif  // DVM_NET_TCP_PEER_LINK_H_

#ifndef DVM_CORE_FAKE_PEER_LINK_H_
#define DVM_CORE_FAKE_PEER_LINK_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/peer_link.h"
#include "domain/mutex.h"

// An in-memory PeerLink for tests: each other machine, by number, answers
// as scripted, and every question put to it is recorded. A machine with no
// script is unreachable (connection refused). Thread-safe.
class FakePeerLink : public PeerLink {
 public:
  struct Script {
    // How it answers a stock question: the status, and when answered, the
    // units it offers.
    ExchangeStatus stockStatus = ExchangeStatus::kAnswered;
    int offered = 0;
    // How it answers a prepayment request: the status, and when answered,
    // availability; the item code and count are echoed unless `echo` is
    // false, in which case `answeredCode`/`answeredCount` are sent.
    ExchangeStatus prepayStatus = ExchangeStatus::kAnswered;
    bool accepts = true;
    bool echo = true;
    std::string answeredCode;
    int answeredCount = 0;
  };

  // One question as asked: the machine's number and what was asked.
  struct Asked {
    int dvmId;
    bool prepayment;
    std::string itemCode;
    int itemNum;
    std::string certCode;
    int ownDvmId;
  };

  void script(int dvmId, Script script);
  std::vector<Asked> asked() const;

  std::vector<StockAnswer> askStock(const std::vector<OtherDVM>& peers,
                                    const CheckStockRequest& request,
                                    int ownDvmId) override;
  PrepaymentAnswer askPrepayment(const OtherDVM& peer,
                                 const askPrepaymentRequest& request,
                                 int ownDvmId) override;

 private:
  mutable Mutex mutex_;
  std::map<int, Script> scripts_ GUARDED_BY(mutex_);
  std::vector<Asked> asked_ GUARDED_BY(mutex_);
};

#endif  // DVM_CORE_FAKE_PEER_LINK_H_

#include "core/fake_peer_link.h"

#include <utility>

#include "domain/mutex.h"

void FakePeerLink::script(int dvmId, Script script) {
  MutexLock lock(mutex_);
  scripts_[dvmId] = std::move(script);
}

std::vector<FakePeerLink::Asked> FakePeerLink::asked() const {
  MutexLock lock(mutex_);
  return asked_;
}

std::vector<StockAnswer> FakePeerLink::askStock(
    const std::vector<OtherDVM>& peers, const CheckStockRequest& request,
    int ownDvmId) {
  MutexLock lock(mutex_);
  std::vector<StockAnswer> answers;
  for (const OtherDVM& peer : peers) {
    asked_.push_back({peer.getDvmId(), false, request.itemCode, request.itemNum,
                      "", ownDvmId});
    StockAnswer answer;
    const auto found = scripts_.find(peer.getDvmId());
    answer.status = found == scripts_.end() ? ExchangeStatus::kRefused
                                            : found->second.stockStatus;
    if (answer.status == ExchangeStatus::kAnswered) {
      answer.response = CheckStockResponse{ownDvmId, request.itemCode,
                                           found->second.offered, 0, 0};
    }
    answers.push_back(answer);
  }
  return answers;
}

PrepaymentAnswer FakePeerLink::askPrepayment(
    const OtherDVM& peer, const askPrepaymentRequest& request, int ownDvmId) {
  MutexLock lock(mutex_);
  asked_.push_back({peer.getDvmId(), true, request.itemCode, request.itemNum,
                    request.certCode, ownDvmId});
  PrepaymentAnswer answer;
  const auto found = scripts_.find(peer.getDvmId());
  answer.status = found == scripts_.end() ? ExchangeStatus::kRefused
                                          : found->second.prepayStatus;
  if (answer.status == ExchangeStatus::kAnswered) {
    const Script& script = found->second;
    answer.response = askPrepaymentResponse{
        script.echo ? request.itemCode : script.answeredCode,
        script.echo ? request.itemNum : script.answeredCount, script.accepts};
  }
  return answer;
}

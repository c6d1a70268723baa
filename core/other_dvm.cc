/*
 * Puts single blocking questions to one other machine through a PeerLink that the caller passes
 * in. Each question hands this object to the link, looks at the status that comes back, and
 * returns the response only when the machine answered. Otherwise it writes the failure's line to
 * standard error and returns an all-empty response, so callers see a failure in the values and not
 * as an exception raised here.
 */
#include "core/other_dvm.h"

#include <iostream>
#include <utility>
#include <vector>

#include "core/peer_link.h"

OtherDVM::OtherDVM(int dvmId, const Location& location)
    : OtherDVM(dvmId, location, "127.0.0.1", 9000) {}

OtherDVM::OtherDVM(int dvmId, const Location& location, std::string ip,
                   int port, int timeoutMs, std::string place)
    : dvmId(dvmId),
      location(location),
      ip(std::move(ip)),
      port(port),
      timeoutMs(timeoutMs),
      place(std::move(place)) {}

int OtherDVM::getDvmId() const { return dvmId; }

const Location& OtherDVM::getLocation() const { return location; }

const std::string& OtherDVM::getIp() const { return ip; }

int OtherDVM::getPort() const { return port; }

int OtherDVM::getTimeoutMs() const { return timeoutMs; }

const std::string& OtherDVM::getPlace() const { return place; }

bool OtherDVM::establishConnection(PeerLink& link, int& sock) const {
  // Preset so that there is a status to report even if the link sets none.
  ExchangeStatus failure = ExchangeStatus::kSocketFailed;
  sock = link.openConnection(*this, &failure);
  if (sock >= 0) return true;
  std::cerr << exchangeFailureLine(failure, dvmId);
  return false;
}

CheckStockResponse OtherDVM::findAvailableStocks(
    PeerLink& link, const CheckStockRequest& request, int ownDvmId) const {
  const std::vector<StockAnswer> answers =
      link.askStock({*this}, request, ownDvmId);
  // The emptiness test must come first, as it guards answers[0]. One machine was asked, so only
  // the first answer matters.
  if (answers.empty() || answers[0].status != ExchangeStatus::kAnswered) {
    std::cerr << exchangeFailureLine(
        answers.empty() ? ExchangeStatus::kSocketFailed : answers[0].status,
        dvmId);
    return CheckStockResponse{0, "", 0, 0, 0};
  }
  return answers[0].response;
}

askPrepaymentResponse OtherDVM::askForPrepayment(
    PeerLink& link, const askPrepaymentRequest& request, int ownDvmId) const {
  const PrepaymentAnswer answer =
      link.askPrepayment(*this, request, ownDvmId, HedgeDelays{});
  if (answer.status != ExchangeStatus::kAnswered) {
    std::cerr << exchangeFailureLine(answer.status, dvmId);
    return askPrepaymentResponse{"", 0, false};
  }
  return answer.response;
}
